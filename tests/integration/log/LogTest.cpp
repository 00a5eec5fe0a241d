// The module's log lines reach the trace library's file: one connection
// through the exports with a DoDarar.ini beside the module.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DynamicLibrary.h"
#include "platform/Files.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

using namespace testing_support;

namespace {

std::string LibraryName(const char* name)
{
    return std::string(platform::LibraryPrefix()) + name + platform::LibrarySuffix();
}

// A copy of the module and the trace library in a folder of the test's own,
// loaded through the exports as a host loads it.
class ModuleCopy {
public:
    explicit ModuleCopy(const std::string& settings)
    {
        // The process id keeps parallel test programs apart, and the counter keeps the copies
        // within one program apart.
        static std::atomic<unsigned> counter{0};
        m_folder = std::filesystem::temp_directory_path() /
                   ("log-it-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(m_folder);
        for (const char* name : {"VedaDiz3", "RiZizOru"})
            std::filesystem::copy_file(ProgramFolder() + LibraryName(name), m_folder / LibraryName(name));
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the module is loaded. settings must end in CR LF, or the LogFolder entry
        // would join its last line.
        std::ofstream(m_folder / "DoDarar.ini", std::ios::binary)
            << "[InteractiveSession]\r\n" << settings << "LogFolder=" << LogFolder() << "\r\n";

        m_library = platform::LoadLibraryPath((m_folder / LibraryName("VedaDiz3")).string().c_str());
        // The three function pointers stay null, which Loaded reports; the tests check that before
        // they call Init.
        if (m_library == nullptr) return;
        Init = reinterpret_cast<PFN_ZuzaInit>(platform::FindFunction(m_library, "ZuzaInit"));
        Exit = reinterpret_cast<PFN_ZuzaExit>(platform::FindFunction(m_library, "ZuzaExit"));
        Main = reinterpret_cast<PFN_ZuzaMain>(platform::FindFunction(m_library, "ZuzaMain"));
    }
    ~ModuleCopy()
    {
        // Unloading comes first, as Windows does not delete the file of a loaded library. A folder
        // that cannot be removed stays behind without an exception.
        Unload();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    bool Loaded() const { return Init && Exit && Main; }
    // Clears the handle, so the destructor's call after a test's own one does nothing. Init, Exit
    // and Main keep their old values and must not be called afterwards.
    void Unload()
    {
        if (m_library) platform::FreeLibraryHandle(m_library);
        m_library = nullptr;
    }
    // The empty last part gives the path a trailing separator, which LogFile needs to append the
    // name. The folder is not created here.
    std::string LogFolder() const { return (m_folder / "logs" / "").string(); }
    std::string LogFile() const { return LogFolder() + "LUM_DoDarar.log"; }

    PFN_ZuzaInit Init = nullptr;
    PFN_ZuzaExit Exit = nullptr;
    PFN_ZuzaMain Main = nullptr;

private:
    std::filesystem::path m_folder;
    platform::LibraryHandle m_library = nullptr;
};

std::vector<std::string> LogLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty text and so gives no lines and no failure here.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::string::size_type start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        // Kept with its CR LF, because the layouts to compare with end in it too.
        lines.push_back(text.substr(start, end - start + 2));
        start = end + 2;
    }
    // Bytes after the last CR LF are an unfinished line: "a\r\nb" leaves start at 3 while 4 bytes
    // were read.
    EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
    return lines;
}

std::string Hex(unsigned long value)
{
    char text[32];
    // At least four digits, padded with zeros: 42 gives "002a" and 74565 gives "12345".
    std::snprintf(text, sizeof(text), "%04lx", value);
    return text;
}

// Matches a line against a layout in which '#' stands for one digit, '*'
// for one or more digits and '%' for four or more lower-case hex digits.
bool Matches(const std::string& text, const std::string& layout)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
    std::size_t t = 0;
    for (char p : layout) {
        if (p == '#') {
            if (t >= text.size() || !isDigit(text[t])) return false;
            ++t;
        } else if (p == '*' || p == '%') {
            // Takes the longest run and does not go back. A layout therefore must not put a digit
            // right after '*', nor a digit or a letter from a to f right after '%'.
            const std::size_t start = t;
            while (t < text.size() && (p == '*' ? isDigit(text[t]) : isHex(text[t]))) ++t;
            if (t - start < (p == '*' ? 1u : 4u)) return false;
        } else {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
        }
    }
    // Both must end together; text left over is no match.
    return t == text.size();
}

// The whole line: time, this process's id, a thread id, tag, module, the
// message, source unit and line.
std::string Layout(const std::string& tag, const std::string& message, const std::string& unit)
{
    // The message is part of the layout, so a '*' inside it matches a number too, as the refused
    // connect's test uses it.
    return "##/##/#### ##:##:##.### " + Hex(platform::CurrentProcessId()) + ":% " + tag + " <VedaDiz3> " + message +
           " - " + unit + "(*)\r\n";
}

int CountMatching(const std::vector<std::string>& lines, const std::string& layout)
{
    int count = 0;
    for (const std::string& line : lines) count += Matches(line, layout) ? 1 : 0;
    return count;
}

// One connection through ZuzaMain: the server greets and closes.
void RunOneConnection(ModuleCopy& module)
{
    Listener server;
    SocketPair pair = MakeSocketPair();
    // Release gives up the test's hold on this socket. The module has to close it, which the wait
    // at the near end checks.
    SOCKET moduleEnd = pair.farEnd.Release();
    const ProxyConnectionInfo info = MakeConnectionInfo();
    // Not 0, so a result that was not stored cannot pass for success.
    std::int32_t result = -99;
    // Main returns when the connection is over, so it needs a thread while this one plays both
    // server and client. The captured locals stay alive until the join below.
    std::thread connection([&] { result = module.Main(moduleEnd, server.Address().Get(), server.Address().length, &info); });
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    SendAll(serverSide.Get(), "+OK ready\r\n");
    EXPECT_EQ(ReadExactly(pair.nearEnd.Get(), 11), "+OK ready\r\n");
    // The server's close is what must make the module close the client's side.
    serverSide.Reset();
    EXPECT_TRUE(WaitForClose(pair.nearEnd.Get()));
    connection.join();
    EXPECT_EQ(result, 0);
}

class LogEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartSockets();
        // The host object is shared by the tests, so a setting such as createContextFails must not
        // carry over into the next one.
        host.Reset();
    }
    ScriptedHost& host = ScriptedHost::Get();
};

TEST_F(LogEndToEnd, EveryLevelReachesTheFileInTheExactLayout)
{
    // 273 is 256 + 16 + 1. Lines tagged @@@, !!! and .w. are expected with it, while the next
    // test's 256 alone must keep @@@ and .w. out.
    ModuleCopy module("Enable=1\r\nLevel=273\r\n");
    ASSERT_TRUE(module.Loaded());
    host.createContextFails = true; // a pass-through session, with its error and warning
    ASSERT_EQ(module.Init(host.Table(), nullptr), 0);
    RunOneConnection(module);
    EXPECT_EQ(module.Exit(), 0);
    module.Unload();

    const std::vector<std::string> lines = LogLines(module.LogFile());
    EXPECT_EQ(CountMatching(lines, Layout("@@@", "ZuzaInit", "Pop3Handle.cpp")), 1);
    EXPECT_EQ(CountMatching(lines, Layout("@@@", "<-- CPop3Handle::Main in.", "Pop3Handle.cpp")), 1);
    EXPECT_EQ(CountMatching(lines, Layout("@@@", "--> CPop3Handle::Main() out.  lRet: 0.", "Pop3Handle.cpp")), 1);
    EXPECT_EQ(CountMatching(lines, Layout("!!!", "Failed to initialize POP3 session", "Pop3Handle.cpp")), 1);
    EXPECT_EQ(CountMatching(lines, Layout(".w.", "Try to create Pass session instead.", "Pop3Handle.cpp")), 1);
    EXPECT_EQ(CountMatching(lines, Layout("@@@", "ZuzaExit", "Pop3Handle.cpp")), 1);
    for (const std::string& line : lines) EXPECT_NE(line.find(" <VedaDiz3> "), std::string::npos) << line;
}

TEST_F(LogEndToEnd, ErrorLevelAloneKeepsTheTraceLinesOut)
{
    ModuleCopy module("Enable=1\r\nLevel=256\r\n");
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module.Init(host.Table(), nullptr), 0);
    RunOneConnection(module);
    EXPECT_EQ(module.Exit(), 0);
    module.Unload();

    // The file may not even exist: nothing at error level happened.
    for (const std::string& line : LogLines(module.LogFile())) {
        EXPECT_EQ(line.find(" @@@ "), std::string::npos) << line;
        EXPECT_EQ(line.find(" .w. "), std::string::npos) << line;
        EXPECT_EQ(line.find("CPop3Handle::Main"), std::string::npos) << line;
        EXPECT_EQ(line.find("ZuzaInit"), std::string::npos) << line;
    }
}

TEST_F(LogEndToEnd, ARefusedServerConnectIsLogged)
{
    ModuleCopy module("Enable=1\r\nLevel=256\r\n");
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module.Init(host.Table(), nullptr), 0);
    platform::SocketAddress refused;
    {
        Listener closed; // a port nobody listens on once it is gone
        // The address is copied while the listener still holds the port; once the block ends, a
        // connect to it is refused.
        refused = closed.Address();
    }
    SocketPair pair = MakeSocketPair();
    const ProxyConnectionInfo info = MakeConnectionInfo();
    // Runs on the test's own thread, as there is no server side to play. The result is 0 although
    // the connect failed, so the log line is what shows the failure.
    EXPECT_EQ(module.Main(pair.farEnd.Release(), refused.Get(), refused.length, &info), 0);
    EXPECT_TRUE(WaitForClose(pair.nearEnd.Get()));
    EXPECT_EQ(module.Exit(), 0);
    module.Unload();

    const std::vector<std::string> lines = LogLines(module.LogFile());
    // The '*' matches the socket error number, which differs between platforms.
    const std::string layout = Layout("!!!", "[CProxySockets] connect error (*)", "ProxySockets.cpp");
    EXPECT_EQ(CountMatching(lines, layout), 1) << (lines.empty() ? "no log file" : lines.front());
}

TEST_F(LogEndToEnd, DisabledLogWritesNothing)
{
    // The level is the one that let all three tags through above, so a missing file is due to
    // Enable=0.
    ModuleCopy module("Enable=0\r\nLevel=273\r\n");
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module.Init(host.Table(), nullptr), 0);
    RunOneConnection(module);
    EXPECT_EQ(module.Exit(), 0);
    module.Unload();
    EXPECT_FALSE(platform::PathExists(module.LogFile().c_str()));
}

} // namespace
