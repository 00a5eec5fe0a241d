// The module between a client and a real POP3 server: Dovecot, started by
// the CTest fixture with a mailbox of awkward messages. Every answer that
// comes through the module is compared with the same answer taken straight
// from the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"
#include "tests/system/dovecot/Pop3Conversation.h"

namespace {

using namespace dovecot_testing;
using testing_support::ConnectTo;
using testing_support::LoopbackAddress;
using testing_support::MakeConnectionInfo;
using testing_support::Module;
using testing_support::ScriptedHost;
namespace fs = std::filesystem;

// TakeApart strips this line byte for byte, so both spaces and the CR LF count. It has the shape
// of a mail header because it reaches the client ahead of the message's own headers.
const char kKeepAliveLine[] = "Comments:  \r\n";

// The function-local static reads the fixture's file on the first call only; later tests in the
// process get the same record.
const ServerInfo& Server()
{
    static const ServerInfo info = ReadServerInfo(VEDA_DOVECOT_SERVER_FILE);
    return info;
}

// Where two long texts part, without printing megabytes.
std::string Difference(const std::string& expected, const std::string& actual)
{
    // If one text is a prefix of the other, the loop ends at the shorter length and that length is
    // reported as the place of difference.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    auto excerpt = [at](const std::string& text) {
        std::string out;
        // Shows up to 20 bytes before the difference and 40 from it on: at 100 gives bytes 80 to
        // 139, at 5 gives bytes 0 to 44. The test for 20 keeps the unsigned subtraction from
        // wrapping.
        const std::size_t from = at > 20 ? at - 20 : 0;
        for (std::size_t i = from; i < text.size() && i < at + 40; ++i) {
            // Without the cast a byte above 127 could be negative where char is signed, and would
            // be printed as more than two hex digits.
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 32 && c < 127) {
                out.push_back(static_cast<char>(c));
            } else {
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\x%02X", c);
                out += hex;
            }
        }
        return out;
    };
    return "sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
           ", first difference at byte " + std::to_string(at) + "\n  expected ..." + excerpt(expected) +
           "\n  actual   ..." + excerpt(actual);
}

// For a command without a space, find gives npos and substr returns the whole command, so "QUIT"
// stays "QUIT".
std::string Verb(const std::string& command) { return command.substr(0, command.find(' ')); }

// Whose positive answer the module holds and has scanned.
bool IsHeld(const std::string& command)
{
    return Verb(command) == "RETR" || Verb(command) == "TOP";
}

// What the client saw of one RETR or TOP through the module, taken apart.
struct HeldAnswer {
    std::string status;
    int keepAliveLines = 0;
    std::string rest; // the message and the termination line
};

// Splits an answer at its first CR LF, then counts and drops the keep-alive lines that follow
// directly. For "+OK 5\r\n" find gives 5 and the rest begins at 7. An answer without CR LF becomes
// all status with an empty rest. pos never passes the end of the answer, which compare and substr
// require.
HeldAnswer TakeApart(const std::string& answer)
{
    HeldAnswer held;
    std::size_t pos = answer.find("\r\n");
    pos = pos == std::string::npos ? answer.size() : pos + 2;
    held.status = answer.substr(0, pos);
    const std::size_t lineLength = std::strlen(kKeepAliveLine);
    while (answer.compare(pos, lineLength, kKeepAliveLine) == 0) {
        pos += lineLength;
        ++held.keepAliveLines;
    }
    held.rest = answer.substr(pos);
    return held;
}

// One scan call as the host saw it. The reserved fields start at -1, so the 0 that the test
// expects can only have come from the request.
struct ScanSeen {
    std::string content;
    std::int32_t version = 0, reserved1 = -1, reserved2 = -1, recordSize = 0;
    bool recordMatches = false;
};

class DovecotThroughModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ServerInfo& server = Server();
        ASSERT_TRUE(server.found) << "no " << VEDA_DOVECOT_SERVER_FILE
                                  << ": run these tests through ctest, whose dovecot_server fixture starts the server";
        if (!server.unavailable.empty()) GTEST_SKIP() << "no POP3 server for this test: " << server.unavailable;
        ASSERT_GT(server.port, 0) << "the fixture wrote no port";

        testing_support::StartSockets();
        host.Reset();
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("dovecot-") + test->name() + "-" + std::to_string(platform::MonotonicMs());
        for (char& c : name)
            if (c == '/' || c == '\\') c = '_';
        tempFolder = fs::temp_directory_path() / name;
        fs::create_directories(tempFolder);
        fs::permissions(tempFolder, fs::perms::owner_all, fs::perm_options::replace);
        host.tempDirectory = tempFolder.string() + std::string(1, fs::path::preferred_separator);
        info = MakeConnectionInfo(0xD0BEC07Eu);
        host.scan = [this](void*, ScanRequest* request) {
            ScanSeen seen;
            seen.content = ReadWholeFile(request->path);
            seen.version = request->version;
            seen.reserved1 = request->reserved1;
            seen.reserved2 = request->reserved2;
            seen.recordSize = request->connectionInfoSize;
            seen.recordMatches = std::memcmp(request->connectionInfo, &info, sizeof(info)) == 0;
            {
                std::lock_guard<std::mutex> hold(scanLock);
                scans.push_back(std::move(seen));
            }
            if (scanDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scanDelayMs));
            return 0;
        };
        ASSERT_EQ(0, Module::Get().Init(host.Table(), nullptr));
    }

    // The relay is still joinable when a failed assertion left the test before ExpectCleanEnd.
    // Closing the client gives the module an end of connection to notice, and the join must follow
    // because destroying a joinable std::thread terminates the process. The folder goes last, when
    // Main can no longer be using it.
    void TearDown() override
    {
        if (relay.joinable()) {
            if (client) client->Close();
            relay.join();
        }
        std::error_code ignored;
        fs::remove_all(tempFolder, ignored);
    }

    platform::SocketAddress ServerAddress() const { return LoopbackAddress(Server().port); }

    // A client connection straight to the server.
    Pop3Conversation Direct() const { return Pop3Conversation(ConnectTo(ServerAddress())); }

    // A client connection through the module, which connects to the server
    // itself (ZuzaMain with the server's address).
    void ThroughModule()
    {
        testing_support::SocketPair pair = testing_support::MakeSocketPair();
        client.reset(new Pop3Conversation(std::move(pair.nearEnd)));
        // Release gives up ownership of the far end, so the pair's destructor does not close a
        // socket that Main is still using.
        const SOCKET moduleEnd = pair.farEnd.Release();
        const platform::SocketAddress address = ServerAddress();
        // The address is captured by value since the local is gone once this method returns; Get()
        // then points into the thread's own copy.
        relay = std::thread([this, moduleEnd, address] {
            mainResult = Module::Get().Main(moduleEnd, address.Get(), address.length, &info);
        });
    }

    // Logs in and gives the answers to the commands, one at a time.
    std::vector<std::string> DirectAnswers(const std::vector<std::string>& commands, std::string* login)
    {
        // login must not be null, as the failure message dereferences it. An invalid connection
        // yields an empty list, which the callers' size checks turn into a failure.
        Pop3Conversation direct = Direct();
        std::vector<std::string> answers;
        EXPECT_TRUE(direct.Valid());
        if (!direct.Valid()) return answers;
        EXPECT_TRUE(direct.Login(Server(), login)) << *login;
        for (const auto& command : commands) answers.push_back(direct.Ask(command));
        return answers;
    }

    // The same through the module, one command at a time or all of them in
    // one write (as a client does when the server offers PIPELINING).
    std::vector<std::string> ModuleAnswers(const std::vector<std::string>& commands, bool pipelined,
                                           std::string* login)
    {
        ThroughModule();
        std::vector<std::string> answers;
        EXPECT_TRUE(client->Login(Server(), login)) << *login;
        if (pipelined) {
            // All commands leave before any answer is read. The conversation buffers bytes beyond
            // the current answer, so answers must be taken in command order, each with its own
            // command: that decides whether one line or a termination line ends it.
            std::string all;
            for (const auto& command : commands) all += command + "\r\n";
            EXPECT_TRUE(client->Send(all));
            for (const auto& command : commands) answers.push_back(client->Answer(command));
        } else {
            for (const auto& command : commands) answers.push_back(client->Ask(command));
        }
        return answers;
    }

    // After QUIT: the server closes, the module returns 0 and leaves no file.
    void ExpectCleanEnd()
    {
        // The order matters: wait for the module to close, join the relay, and only then read the
        // result and list the folder, since both are final only after Main has returned.
        EXPECT_TRUE(client->ClosedByPeer()) << "unexpected bytes after QUIT: " << client->Unread().size();
        client->Close();
        relay.join();
        EXPECT_EQ(mainResult, 0);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tempFolder)) left.push_back(entry.path().filename().string());
        // The streamed part is evaluated only on failure, so front() is not called on an empty
        // list.
        EXPECT_TRUE(left.empty()) << left.size() << " files left in the temporary folder, first " << left.front();
    }

    // Asks the server directly, on a connection of its own. From "+OK 8 12345" the text after the
    // fourth character is "8 12345", and stoi stops at the space, giving 8. A failed login or STAT
    // gives 0, which the callers' minimum of 8 rejects.
    int MessageCount()
    {
        Pop3Conversation direct = Direct();
        if (!direct.Login(Server())) return 0;
        const std::string stat = direct.Ask("STAT");
        direct.Ask("QUIT");
        return stat.compare(0, 4, "+OK ") == 0 ? std::stoi(stat.substr(4)) : 0;
    }

    // Returns a copy made under the lock, so the caller can walk it while further scans are
    // recorded.
    std::vector<ScanSeen> Scans()
    {
        std::lock_guard<std::mutex> hold(scanLock);
        return scans;
    }

    // Shared by all tests in the process, hence the Reset in SetUp; a test's configuration would
    // otherwise carry over into the next.
    ScriptedHost& host = ScriptedHost::Get();
    ProxyConnectionInfo info;
    fs::path tempFolder;
    std::unique_ptr<Pop3Conversation> client;
    std::thread relay;
    // The starting value is one that tells a Main that never returned from one that returned 0 or
    // -1.
    std::atomic<int> mainResult{-99};
    std::atomic<int> scanDelayMs{0};
    std::mutex scanLock;
    std::vector<ScanSeen> scans;
};

struct RetrievalCase {
    const char* name;
    Pop3Configuration configuration;
    int scanDelayMs;
    bool pipelined;
    bool keepAliveExpected; // every held message shows keep-alive lines; otherwise none may appear
};

// In each configuration the first number is the size limit in KB and the second the keep-alive
// interval in milliseconds. An interval of 40 fits six times into a scan of 250, one of 60000 is
// not reached by an undelayed scan, and with 0 no lines may appear however slow the scan.
const RetrievalCase kRetrievalCases[] = {
    {"OneAtATime", {10240, 60000, 0}, 0, false, false},
    {"Pipelined", {10240, 60000, 0}, 0, true, false},
    // Scans of six and more intervals: keep-alive lines for the client and
    // NOOPs for the server, whose answers must never reach the client.
    {"KeepAliveDuringSlowScans", {10240, 40, 0}, 250, false, true},
    {"PipelinedKeepAliveDuringSlowScans", {10240, 40, 0}, 250, true, true},
    {"KeepAliveOff", {10240, 0, 0}, 150, true, false},
    // The 3 MB message is past a limit of 1 MB: it passes unheld, unscanned.
    {"OverTheSizeLimit", {1024, 60000, 0}, 0, true, false},
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of
// RetrievalCase; otherwise failures print the struct's raw bytes.
void PrintTo(const RetrievalCase& c, std::ostream* out) { *out << c.name; }

class RetrievalThroughModule : public DovecotThroughModule,
                               public ::testing::WithParamInterface<RetrievalCase> {};

TEST_P(RetrievalThroughModule, DeliversEveryMessageAsTheServerSentIt)
{
    const RetrievalCase& c = GetParam();
    const int count = MessageCount();
    ASSERT_GE(count, 8) << "the fixture's mailbox is not there";

    // The pipelined dialogue mixes the answers that pass with the held ones.
    std::vector<std::string> commands;
    for (int i = 1; i <= count; ++i) {
        if (c.pipelined) commands.push_back(i % 2 ? "LIST" : "UIDL " + std::to_string(i));
        commands.push_back("RETR " + std::to_string(i));
        if (c.pipelined && i % 3 == 0) commands.push_back("TOP " + std::to_string(i) + " 2");
    }
    commands.push_back("QUIT");

    std::string directLogin, moduleLogin;
    const std::vector<std::string> expected = DirectAnswers(commands, &directLogin);
    ASSERT_EQ(expected.size(), commands.size());

    host.configuration = c.configuration;
    scanDelayMs = c.scanDelayMs;
    const std::vector<std::string> actual = ModuleAnswers(commands, c.pipelined, &moduleLogin);
    ASSERT_EQ(actual.size(), commands.size());
    EXPECT_EQ(moduleLogin, directLogin);

    std::vector<std::string> expectedScans;
    std::size_t heldAnswers = 0;
    int keepAliveLines = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        if (!IsHeld(commands[i])) {
            EXPECT_TRUE(actual[i] == expected[i]) << Difference(expected[i], actual[i]);
            continue;
        }
        ASSERT_EQ(expected[i].compare(0, 3, "+OK"), 0) << expected[i].substr(0, 80);
        ++heldAnswers;
        const HeldAnswer held = TakeApart(actual[i]);
        const HeldAnswer direct = TakeApart(expected[i]);
        EXPECT_EQ(held.status, direct.status);
        EXPECT_TRUE(held.rest == direct.rest) << Difference(direct.rest, held.rest);
        keepAliveLines += held.keepAliveLines;
        const bool overLimit = Unstuffed(expected[i]).size() > std::size_t(c.configuration.LimitSize) * 1024;
        if (overLimit) {
            EXPECT_EQ(held.keepAliveLines, 0);
        } else {
            expectedScans.push_back(Unstuffed(expected[i]));
            if (c.keepAliveExpected) {
                EXPECT_GE(held.keepAliveLines, 1) << "no keep-alive during a slow scan";
            }
        }
    }
    if (!c.keepAliveExpected) {
        EXPECT_EQ(keepAliveLines, 0);
    }
    ExpectCleanEnd();

    // The host was given each held message or head, unstuffed, in the order retrieved.
    const std::vector<ScanSeen> seen = Scans();
    ASSERT_EQ(seen.size(), expectedScans.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("scan " + std::to_string(i + 1));
        EXPECT_TRUE(seen[i].content == expectedScans[i]) << Difference(expectedScans[i], seen[i].content);
        EXPECT_EQ(seen[i].version, 1);
        EXPECT_EQ(seen[i].reserved1, 0);
        EXPECT_EQ(seen[i].reserved2, 0);
        EXPECT_EQ(seen[i].recordSize, 824);
        EXPECT_TRUE(seen[i].recordMatches);
    }
    if (c.configuration.LimitSize < 10240) {
        EXPECT_LT(seen.size(), heldAnswers) << "no message was over the limit";
    }
}

// gtest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Dovecot, RetrievalThroughModule, ::testing::ValuesIn(kRetrievalCases),
                         [](const ::testing::TestParamInfo<RetrievalCase>& p) { return std::string(p.param.name); });

class OtherAnswersThroughModule : public DovecotThroughModule, public ::testing::WithParamInterface<bool> {};

TEST_P(OtherAnswersThroughModule, PassUnchanged)
{
    const bool pipelined = GetParam();
    const int count = MessageCount();
    ASSERT_GE(count, 8);

    std::vector<std::string> commands = {"CAPA", "STAT", "LIST", "UIDL", "NOOP"};
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        for (const std::string& command : {"LIST " + n, "UIDL " + n, "TOP " + n + " 0", "TOP " + n + " 5"})
            commands.push_back(command);
    }
    // Negative answers are single lines, RETR's included.
    for (const char* command : {"RETR 999", "TOP 999 0", "LIST 999", "UIDL 999", "BOGUS"}) commands.push_back(command);
    commands.push_back("TOP 6 100000"); // the whole 3 MB message, held
    commands.push_back("RSET");
    commands.push_back("QUIT");

    std::string directLogin, moduleLogin;
    const std::vector<std::string> expected = DirectAnswers(commands, &directLogin);
    host.configuration = Pop3Configuration{10240, 60000, 0};
    const std::vector<std::string> actual = ModuleAnswers(commands, pipelined, &moduleLogin);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_EQ(moduleLogin, directLogin);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        EXPECT_TRUE(actual[i] == expected[i]) << Difference(expected[i], actual[i]);
    }
    EXPECT_GT(expected[expected.size() - 3].size(), 3000000u) << "TOP did not give the whole big message";
    ExpectCleanEnd();
    // Only what TOP brought was scanned: each positive answer's lines, in order.
    std::vector<std::string> expectedScans;
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (IsHeld(commands[i]) && expected[i].compare(0, 3, "+OK") == 0) expectedScans.push_back(Unstuffed(expected[i]));
    const std::vector<ScanSeen> seen = Scans();
    ASSERT_EQ(seen.size(), expectedScans.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_TRUE(seen[i].content == expectedScans[i]) << "scan " << i + 1 << ": "
                                                         << Difference(expectedScans[i], seen[i].content);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, OtherAnswersThroughModule, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Pipelined" : "OneAtATime");
                         });

// CAPA before the login, as clients ask it to learn about PIPELINING.
TEST_F(DovecotThroughModule, CapabilitiesBeforeLoginPassUnchanged)
{
    Pop3Conversation direct = Direct();
    ASSERT_TRUE(direct.Valid());
    // The greeting has to be read first, or it would be taken for the status line of CAPA's
    // answer.
    const std::string greeting = direct.Line();
    const std::string capabilities = direct.Ask("CAPA");
    // Also guards the comparison below: two empty answers would be equal and prove nothing.
    ASSERT_NE(capabilities.find("PIPELINING"), std::string::npos) << capabilities;

    ThroughModule();
    EXPECT_EQ(client->Line(), greeting);
    EXPECT_EQ(client->Ask("CAPA"), capabilities);
    EXPECT_EQ(client->Ask("QUIT"), direct.Ask("QUIT"));
    ExpectCleanEnd();
}

// A client pipelines RETR, DELE and QUIT, and the hold of the message
// fails (the host takes the file back, as a scan without a verdict does):
// the connection drops, the server never sees the QUIT, and the message is
// still in the mailbox.
TEST_F(DovecotThroughModule, APipelinedQuitBehindAFailedHoldDeletesNothing)
{
    std::string login;
    const std::vector<std::string> before = DirectAnswers({"STAT", "UIDL 1", "QUIT"}, &login);
    ASSERT_EQ(3u, before.size());
    ASSERT_EQ(0, before[0].compare(0, 3, "+OK")) << before[0];

    host.scan = [](void*, ScanRequest* request) {
        std::error_code ignored;
        fs::remove(request->path, ignored);
        return RARE_SCAN_RESULT_ERROR;
    };
    ThroughModule();
    ASSERT_TRUE(client->Login(Server()));
    ASSERT_TRUE(client->Send("RETR 1\r\nDELE 1\r\nQUIT\r\n"));
    const std::string status = client->Line();
    EXPECT_EQ(0, status.compare(0, 3, "+OK")) << status;
    bool closed = false;
    testing_support::ReadUntilClosed(client->Socket(), 10000, &closed);
    EXPECT_TRUE(closed) << "the connection stayed open";
    relay.join();
    EXPECT_EQ(0, mainResult.load());

    const std::vector<std::string> after = DirectAnswers({"STAT", "UIDL 1", "QUIT"}, &login);
    ASSERT_EQ(3u, after.size());
    EXPECT_EQ(before[0], after[0]) << "the mailbox changed";
    EXPECT_EQ(before[1], after[1]) << "message 1 is another one now";
}

// A client that writes its commands and ends its side at once, as a shell
// pipe into a network tool does, gets what it gets straight from the server.
TEST_F(DovecotThroughModule, AClientThatEndsItsSideAfterItsCommandsGetsEveryAnswer)
{
    const std::string commands = "USER " + Server().user + "\r\nPASS " + Server().password + "\r\nRETR 1\r\n";
    auto fetch = [&](Pop3Conversation& conversation) {
        EXPECT_TRUE(conversation.Send(commands));
        platform::SocketShutdownSend(conversation.Socket());
        bool closed = false;
        std::string got = testing_support::ReadUntilClosed(conversation.Socket(), 15000, &closed);
        EXPECT_TRUE(closed) << "the connection stayed open";
        return got;
    };
    Pop3Conversation direct = Direct();
    ASSERT_TRUE(direct.Valid());
    const std::string expected = fetch(direct);
    ASSERT_NE(expected.find("\r\n.\r\n"), std::string::npos) << "the server itself sent no whole message";

    ThroughModule();
    const std::string got = fetch(*client);
    EXPECT_TRUE(got == expected) << Difference(expected, got);
    relay.join();
    EXPECT_EQ(0, mainResult.load());
    ASSERT_EQ(1u, scans.size());
}

} // namespace
