// A debug log bound to a copy of a stub trace library in a test's own
// folder, beside that test's own DoDarar.ini.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "platform/DynamicLibrary.h"
#include "tests/unit/common/StubPaths.h"
#include "tests/unit/common/StubTrace.h"
#include "tests/unit/common/TestFolder.h"

class LogFixture : public ::testing::Test {
protected:
    ~LogFixture() override
    {
        m_log.reset();
        if (m_library) platform::FreeLibraryHandle(m_library);
    }

    // Copies the stub and the configuration; the test keeps the stub loaded
    // itself so that its record outlives the log's binding.
    void Prepare(const char* variant, const std::string& ini)
    {
        m_folder.Write("DoDarar.ini", ini);
        if (variant == nullptr) return;
        CopyStub(variant, m_folder.Path());
        m_library = platform::LoadLibraryPath(m_folder.File(VaDadavu::DebugLog::TraceLibraryName()).c_str());
        ASSERT_NE(m_library, nullptr);
        auto stateOf = reinterpret_cast<PFN_StubTraceState>(platform::FindFunction(m_library, "StubTraceStateOf"));
        ASSERT_NE(stateOf, nullptr);
        m_stub = stateOf();
    }

    // A log whose switches count as old after that many milliseconds; before
    // Initialize.
    void UseSwitchRefresh(std::uint64_t ms) { m_log.reset(new VaDadavu::DebugLog(ms)); }

    bool Initialize(const char* moduleName = "VedaDiz3")
    {
        return m_log->Initialize(moduleName, VaDadavu::Storage::Key(1, m_folderPath.c_str(), "DoDarar.ini"));
    }

    // The last line the stub received, as 8-bit text (the tests log ASCII).
    std::string LastLine() const
    {
        std::string line;
        for (const char16_t* p = m_stub->lastLine; *p; ++p) line += static_cast<char>(*p);
        return line;
    }

    static std::string Ini(int enable, int level)
    {
        return "[InteractiveSession]\r\nEnable=" + std::to_string(enable) + "\r\nLevel=" + std::to_string(level) +
               "\r\n";
    }

    TestFolder m_folder{"dbglog"};
    const std::string m_folderPath = m_folder.Path();
    platform::LibraryHandle m_library = nullptr;
    StubTraceState* m_stub = nullptr;
    std::unique_ptr<VaDadavu::DebugLog> m_log{new VaDadavu::DebugLog};
};
