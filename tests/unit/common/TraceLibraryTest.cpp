// The trace-library stand-in, driven through the debug log.
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "Common/srclib/Utility.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/WideText.h"
#include "tests/support/ForeignFolder.h"
#include "tests/unit/common/TestFolder.h"

namespace {

using VaDadavu::DebugLog;

// The separator as a string, so that it can be joined with other strings.
const std::string S(1, platform::PathSeparator());

// Runs the log against the real trace library, copied into each test's own folder beside the
// configuration. A test calls Start, logs, and calls Uninitialize before it reads the file; what
// it checks is the file, not a record of calls.
class TraceLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::copy_file(VaDadavu::GetApplicationPath() + DebugLog::TraceLibraryName(),
                                   m_folder.File(DebugLog::TraceLibraryName()));
    }

    // The log's destructor leaves the library's state alone, as in the module.
    void TearDown() override { m_log.Uninitialize(); }

    // Writes the configuration afresh and starts the log with it. To change settings within a
    // test, call Uninitialize first: a second Initialize on a running log keeps the library as it
    // was started.
    bool Start(const std::string& settings)
    {
        m_folder.Write("DoDarar.ini", "[InteractiveSession]\r\n" + settings);
        return m_log.Initialize("VedaDiz3", VaDadavu::Storage::Key(1, m_folderPath.c_str(), "DoDarar.ini"));
    }

    // Neither of the two folders exists at first, so unless a test creates them the library has
    // to. The path ends with a separator because file names are added to it directly.
    std::string LogFolder() const { return m_folder.Path() + "logs" + S + "deeper" + S; }

    // The order of these three matters: the path is taken from the folder, and since members go in
    // reverse order, the log goes before the folder it works in.
    TestFolder m_folder{"trace"};
    const std::string m_folderPath = m_folder.Path();
    DebugLog m_log;
};

std::vector<std::string> Lines(const std::string& text)
{
    // The lines come back without their CR LF. An empty text gives no lines, and a rest without a
    // line end fails the check below.
    std::vector<std::string> lines;
    std::string::size_type start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
    return lines;
}

TEST_F(TraceLibrary, WritesAdmittedLinesToTheConfiguredFile)
{
    // Level 272 is 256 + 16, so errors and traces pass and level 1 does not.
    ASSERT_TRUE(Start("Enable=1\r\nLevel=272\r\nLogFolder=" + LogFolder() +
                      "\r\nLogPrefix=T_\r\nLogFile=run\r\nLogExtension=txt\r\n"));
    EXPECT_TRUE(m_log.Trace("dir/Pop3Handle.cpp", 10, 16, "ZuzaInit"));
    EXPECT_FALSE(m_log.Trace("dir/Pop3Handle.cpp", 11, 1, "not admitted"));
    EXPECT_TRUE(m_log.Trace("dir/ProxySockets.cpp", 12, 256, "[CProxySockets] connect error (%d)", 10061));
    // Stops the library before the file is read. The later call in TearDown then finds nothing to
    // stop.
    m_log.Uninitialize();

    // The name is made of prefix, file and extension: T_, run and txt give T_run.txt.
    const std::vector<std::string> lines = Lines(ReadWholeFile(LogFolder() + "T_run.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" @@@ <VedaDiz3> ZuzaInit - Pop3Handle.cpp(10)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" !!! <VedaDiz3> [CProxySockets] connect error (10061) - ProxySockets.cpp(12)"),
              std::string::npos)
        << lines[1];
}

TEST_F(TraceLibrary, LinesAreAppendedAsUtf8)
{
    char ansi[16] = {};
    // The log takes text in the ANSI code page, so the accented letter is converted first. Its
    // byte there depends on the system, while the file must hold C3 A9 everywhere.
    ASSERT_GT(platform::Utf16ToAnsi(u"caf\u00e9", ansi, sizeof(ansi)), 0);
    ASSERT_TRUE(Start("Enable=1\r\nLevel=256\r\nLogFolder=" + LogFolder() + "\r\n"));
    EXPECT_TRUE(m_log.Trace("a.cpp", 1, 256, "%s", ansi));
    m_log.Uninitialize();
    // A second start on the same file must add to it: both lines are expected below.
    ASSERT_TRUE(Start("Enable=1\r\nLevel=256\r\nLogFolder=" + LogFolder() + "\r\n"));
    EXPECT_TRUE(m_log.Trace("a.cpp", 2, 256, "second"));
    m_log.Uninitialize();

    // Default prefix, file and extension.
    const std::vector<std::string> lines = Lines(ReadWholeFile(LogFolder() + "LUM_DoDarar.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("> caf\xC3\xA9 - a.cpp(1)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("> second - a.cpp(2)"), std::string::npos);
}

TEST_F(TraceLibrary, LogProcessAddsTheProcessId)
{
    // No level is set, so the default of 256 applies and admits the error below.
    ASSERT_TRUE(Start("Enable=1\r\nLogProcess=1\r\nLogFolder=" + LogFolder() + "\r\nLogFile=p\r\n"));
    EXPECT_TRUE(m_log.Trace("a.cpp", 1, 256, "e"));
    m_log.Uninitialize();
    const std::string path = LogFolder() + "LUM_p_" + std::to_string(platform::CurrentProcessId()) + ".log";
    EXPECT_EQ(Lines(ReadWholeFile(path)).size(), 1u) << path;
}

TEST_F(TraceLibrary, AFolderWhoseRootIsMissingGetsNothing)
{
    // A relative path whose first folder does not exist. The process id keeps the name from
    // matching something already there.
    const std::string missing = "no-root-" + std::to_string(platform::CurrentProcessId()) + S + "x" + S;
    ASSERT_TRUE(Start("Enable=1\r\nLogFolder=" + missing + "\r\n"));
    // The start still succeeds; the missing root only shows when a line is to be written.
    EXPECT_FALSE(m_log.Trace("a.cpp", 1, 256, "e"));
    EXPECT_FALSE(platform::PathExists(missing.c_str()));
}

// A log folder where others may put names gets nothing, and a link put at
// the log's name is never written through.
TEST_F(TraceLibrary, AFolderOthersCanWriteOrALinkAtTheNameGetsNothing)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "folder rights and links are ACL matters there";
    namespace fs = std::filesystem;
    const std::string open = m_folder.Path() + "open" + S;
    fs::create_directories(open);
    // Gives everyone the right to write, which is the condition under which the library must
    // refuse the folder.
    fs::permissions(open, fs::perms::all);
    ASSERT_TRUE(Start("Enable=1\r\nLevel=256\r\nLogFolder=" + open + "\r\n"));
    EXPECT_FALSE(m_log.Trace("a.cpp", 1, 256, "into a shared folder"));
    // Refusing means more than writing no text: not even an empty file may be left behind.
    EXPECT_TRUE(fs::is_empty(open));
    m_log.Uninitialize();

    const std::string victim = m_folder.Path() + "victim.txt";
    m_folder.Write("victim.txt", "untouched");
    // The link must be there before the first line is logged, so the test creates the log folder
    // itself.
    fs::create_directories(LogFolder());
    fs::create_symlink(victim, LogFolder() + "LUM_DoDarar.log");
    ASSERT_TRUE(Start("Enable=1\r\nLevel=256\r\nLogFolder=" + LogFolder() + "\r\n"));
    EXPECT_FALSE(m_log.Trace("a.cpp", 1, 256, "through a link"));
    EXPECT_EQ("untouched", ReadWholeFile(victim));
}

// Nor does a folder of another user, though root could write in it.
TEST_F(TraceLibrary, AFolderOfAnotherUserGetsNothing)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "folder rights are ACL matters there";
    // An empty result means that no such folder can be had here, and the test is skipped.
    const std::string foreign = testing_support::ForeignFolder();
    if (foreign.empty()) GTEST_SKIP() << testing_support::kNoForeignFolder;
    ASSERT_TRUE(Start("Enable=1\r\nLevel=256\r\nLogFolder=" + foreign + S + "\r\n"));
    EXPECT_FALSE(m_log.Trace("a.cpp", 1, 256, "into another user's folder"));
    EXPECT_TRUE(std::filesystem::is_empty(foreign));
}

TEST_F(TraceLibrary, LinesFromManyThreadsNeverInterleave)
{
    ASSERT_TRUE(Start("Enable=1\r\nLevel=273\r\nLogFolder=" + LogFolder() + "\r\n"));
    constexpr int kThreads = 8;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            // The results are not collected, because a lost line shows up in the count of 800
            // below.
            for (int i = 0; i < kLines; ++i) m_log.Trace("t.cpp", 5, 16, "thread %d line %d %s", t, i, "padding");
        });
    for (std::thread& thread : threads) thread.join();
    m_log.Uninitialize();

    const std::vector<std::string> lines = Lines(ReadWholeFile(LogFolder() + "LUM_DoDarar.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        const std::string::size_type at = line.find("<VedaDiz3> thread ");
        ASSERT_NE(at, std::string::npos) << line;
        int t = -1, i = -1;
        // 18 is the length of "<VedaDiz3> thread ", so the stream begins at the thread number;
        // word then takes "line".
        std::istringstream in(line.substr(at + 18));
        std::string word;
        in >> t >> word >> i;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Each thread must count 0, 1, 2 and so on without a gap, while lines of different threads
        // may come in any order.
        EXPECT_EQ(i, next[t]++) << "each thread's lines in order, whole: " << line;
        const std::string tail = " padding - t.cpp(5)";
        // Without this check a line shorter than the tail would make the subtraction below wrap
        // around.
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
}

} // namespace
