// A file in the system's temporary folder, removed afterwards.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/Files.h"

namespace hosttest {

class TempFile {
public:
    explicit TempFile(const std::string& content)
    {
        char folder[260] = {};
        EXPECT_TRUE(platform::SystemTempDirectory(folder, sizeof(folder)));
        // Fills m_path with the new file's name; the other methods reopen the file by that name.
        EXPECT_TRUE(platform::CreateTempFile(folder, "scn", m_path));
        Write(content);
    }
    // The result is ignored, as a scan may already have dropped the file.
    ~TempFile() { platform::RemoveFile(m_path); }
    // Replaces the old content. A failed ASSERT leaves this function alone, not the calling test.
    void Write(const std::string& content)
    {
        std::FILE* file = std::fopen(m_path, "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
        std::fclose(file);
    }
    // A missing file reads as empty, so check for existence separately.
    std::string Read() const
    {
        std::string out;
        std::FILE* file = std::fopen(m_path, "rb");
        if (!file) return out;
        char chunk[65536];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) out.append(chunk, got);
        std::fclose(file);
        return out;
    }
    std::string Path() const { return m_path; }
    // Writable and owned by this object, whose destructor removes whatever path it then holds.
    char* Buffer() { return m_path; }

private:
    char m_path[260] = {};
};

} // namespace hosttest
