// A fresh folder per test, removed with everything in it afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Clock.h"
#include "platform/Files.h"

class TestFolder {
public:
    explicit TestFolder(const std::string& tag)
    {
        // Shared by all instances, so two folders with the same tag made within one millisecond
        // still differ. A name reads like trace-4242-0-98765: tag, process, counter, clock.
        static std::atomic<unsigned> counter{0};
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        m_path = base / (tag + "-" + std::to_string(platform::CurrentProcessId()) + "-" +
                         std::to_string(counter++) + "-" + std::to_string(platform::MonotonicMs()));
        std::filesystem::create_directories(m_path);
    }
    ~TestFolder()
    {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    // The folder with a trailing separator.
    std::string Path() const { return m_path.string() + platform::PathSeparator(); }
    std::string File(const std::string& name) const { return Path() + name; }

    void Write(const std::string& name, const std::string& bytes) const
    {
        // Binary mode keeps CR LF exactly as given.
        std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

private:
    std::filesystem::path m_path;
};

// A file that cannot be opened reads as an empty string.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
