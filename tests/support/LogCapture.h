// The log of the test program itself (g_DebugLog, for code linked in rather
// than loaded as the module) bound to a copy of the trace library in a folder
// of the test's own, so that a test can read what the code under test logged.
// The program must link the common library and depend on RiZizOru.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "tests/support/ScriptedHost.h"

namespace testing_support {

class LogCapture {
public:
    // Binds the log afresh, whatever bound it before; level is the mask of
    // levels written (273: all).
    explicit LogCapture(int level = 273)
    {
        static std::atomic<unsigned> counter{0};
        m_Folder = std::filesystem::temp_directory_path() /
                   ("logcapture-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(m_Folder);
        const std::string library = VaDadavu::DebugLog::TraceLibraryName();
        std::filesystem::copy_file(ProgramFolder() + library, m_Folder / library,
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(m_Folder / "DoDarar.ini", std::ios::binary)
            << "[InteractiveSession]\r\nEnable=1\r\nLevel=" << level << "\r\nLogFolder=" << LogFolder() << "\r\n";
        ::g_DebugLog.Uninitialize();
        const std::string folder = m_Folder.string() + platform::PathSeparator();
        m_bBound = ::g_DebugLog.Initialize("VedaDiz3", VaDadavu::Storage::Key(1, folder.c_str(), "DoDarar.ini"));
    }
    ~LogCapture()
    {
        ::g_DebugLog.Uninitialize();
        std::error_code ignored;
        std::filesystem::remove_all(m_Folder, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool Bound() const { return m_bBound; }
    // Everything written so far: the trace library writes every line at once.
    std::string Text() const
    {
        std::ifstream in(LogFolder() + "LUM_DoDarar.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    std::string LogFolder() const { return (m_Folder / "logs" / "").string(); }

    std::filesystem::path m_Folder;
    bool m_bBound = false;
};

} // namespace testing_support
