// dodarar with a real clamd (the fixture's, loaded with our one signature)
// and with a scan command: the engine on its own over every transport the
// system has, then RETR through dodarar and the module, with clean, raw and
// base64-encoded test viruses, clamd stopped in the middle, and a command's
// exit codes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/HostProgram.h"
#include "host/HostServices.h"
#include "host/Scanners.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/InProcessDodarar.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pop3Text.h"
#include "tests/support/ScriptedHost.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ConnectTo;
using testing_support::Listener;
using testing_support::LoopbackAddress;
using testing_support::ReadExactly;
using testing_support::SendAll;

constexpr int kLongMs = 60000; // generous: nothing here should come near it
// What clamd calls our signature: its name in the .ndb, marked as not its own.
const std::string kSignatureName = "Dodarar.Test.AntivirusTestFile.UNOFFICIAL";

// A file that cannot be opened gives an empty string, so this can be used in failure messages
// without a check.
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What clamd-fixture.sh wrote: key=value lines.
std::map<std::string, std::string> ReadInfo(const std::string& path)
{
    // A missing file gives an empty map, which callers take as "nothing written yet". The split is
    // at the first '=', so a value may contain more of them; lines without one are ignored.
    std::map<std::string, std::string> values;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// The fixture's clamd as addresses dodarar takes: TCP always, the local
// socket where the system has them.
std::vector<host::ClamdAddress> FixtureAddresses(const std::map<std::string, std::string>& info)
{
    std::vector<host::ClamdAddress> addresses;
    host::ClamdAddress tcp;
    tcp.host = "127.0.0.1";
    // at() and stoi throw when the port is missing or not a number, which ends the test instead of
    // trying a wrong address.
    tcp.port = std::stoi(info.at("port"));
    addresses.push_back(tcp);
    if (platform::LocalSocketsSupported()) {
        host::ClamdAddress local;
        local.local = true;
        local.path = info.at("socket");
        addresses.push_back(local);
    }
    return addresses;
}

// ---- The messages

const std::string kHeader = "From: Mallory <m@example.org>\r\n"
                            "To: Bob <b@example.org>\r\n"
                            "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n"
                            "Subject: invoice\r\n";

// The dotted lines test the stuffing in both directions: "." travels as ".." and ".." as "...",
// and a lone dot sent unstuffed would end the answer early. The bytes above 127 and the line of
// 20000 characters show whether anything on the way alters or breaks up the text.
std::string CleanMessage()
{
    return kHeader + "\r\n"
                     ".starts with a dot\r\n"
                     ".\r\n"
                     "..\r\n"
                     "8-bit \xe4\xf6\xfc\r\n" +
           std::string(20000, 'x') + "\r\n";
}

// The dotted line after the signature belongs to the infected original, so none of it may follow
// the notice when the message is replaced.
std::string RawVirusMessage()
{
    return kHeader + "\r\nsee below\r\n" + host::TestVirusSignature() + "\r\n.trailing dotted line\r\n";
}

// Packs three bytes at a time into 24 bits and emits four groups of six, with '=' for groups that
// no input byte reaches. "Ma" gives 0x4D6100, so the groups 19, 22 and 4 become "TWE" and the last
// place is filled: "TWE=". Empty input gives an empty string. The output is one unbroken line.
std::string Base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first, as a negative char would otherwise spread its
        // sign over the upper bits.
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? alphabet[n & 63] : '=');
    }
    return out;
}

// The test string only as a base64 attachment: nowhere in the raw bytes.
std::string Base64VirusMessage()
{
    return kHeader + "MIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
                     "\r\n"
                     "--b1\r\n"
                     "Content-Type: text/plain\r\n"
                     "\r\n"
                     "The attachment.\r\n"
                     "--b1\r\n"
                     "Content-Type: application/octet-stream\r\n"
                     "Content-Transfer-Encoding: base64\r\n"
                     "Content-Disposition: attachment; filename=\"test.com\"\r\n"
                     "\r\n" +
           Base64(host::TestVirusSignature()) + "\r\n--b1--\r\n";
}

// The expected replacement is built with the host's own functions, so comparing with it checks
// that the notice arrives whole and for the right message, not how it is worded. Tests look for
// the subject and the signature name separately.
std::string Notice(const std::string& original, const std::string& engine, const std::string& name)
{
    return host::BuildReplacementMessage(original, host::ReplacementReason(engine, name));
}

// ---- Files

class TempFolder {
public:
    explicit TempFolder(const std::string& name)
    {
        char system[260] = {};
        EXPECT_TRUE(platform::SystemTempDirectory(system, sizeof(system)));
        // Process, time and object address together keep folders apart, both between test programs
        // running at once and within one. The path carries no trailing separator; File adds it.
        m_path = std::string(system) + name + "-" + std::to_string(platform::CurrentProcessId()) + "-" +
                 std::to_string(platform::MonotonicMs()) + "-" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
        // The module holds mail only in a folder of the user's alone.
        EXPECT_EQ(platform::PrivateDirectoryStatus::Created, platform::MakePrivateDirectory(m_path.c_str())) << m_path;
    }
    // Uses the remove_all that reports through an error code, as an exception must not leave a
    // destructor.
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name, const std::string& content) const
    {
        const std::string path = m_path + platform::PathSeparator() + name;
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the path goes to a scanner. A second call with the same name replaces the earlier
        // content.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::size_t FileCount() const
    {
        std::size_t count = 0;
        std::error_code ignored;
        // A folder that cannot be opened yields the end iterator at once and therefore counts as
        // empty.
        for (auto it = fs::directory_iterator(m_path, ignored); it != fs::directory_iterator(); ++it) ++count;
        return count;
    }

private:
    std::string m_path;
};

// ---- The POP3 side: a scripted server and dodarar in this process

using testing_support::Stuffed;

std::string StatusLine(const std::string& message)
{
    // The size is that of the message before dot-stuffing. For "..\r\n" it says 4, although five
    // bytes travel.
    return "+OK " + std::to_string(message.size()) + " octets\r\n";
}

std::string RetrAnswer(const std::string& message)
{
    // The message must end in CR LF, as the test messages do; otherwise the final dot would not
    // stand on a line of its own.
    return StatusLine(message) + Stuffed(message) + ".\r\n";
}

// Serves connections one after the other: RETR n with message n, NOOP,
// QUIT. Counts the QUITs: a dropped connection never sends one, so the
// server keeps the message.
class MailServer {
public:
    explicit MailServer(std::vector<std::string> messages) : m_messages(std::move(messages))
    {
        // Started in the constructor's body, when the listener, the messages and the counters that
        // Run uses all exist.
        m_thread = std::thread([this] { Run(); });
    }
    ~MailServer()
    {
        // Run sees the flag within about 200 ms while it waits for a connection. While it serves
        // one, the join lasts until that connection ends or its read times out, so the clients
        // should be gone first.
        m_stop.store(true);
        m_thread.join();
    }
    int Port() const { return m_listener.Port(); }
    int Quits() const { return m_quits.load(); }
    int Connections() const { return m_connections.load(); }

private:
    void Run()
    {
        while (!m_stop.load()) {
            platform::ScopedSocket connection = m_listener.Accept(200);
            // An invalid socket here usually means only that the 200 ms passed, so the loop goes
            // round to look at m_stop again.
            if (!connection.Valid()) continue;
            m_connections.fetch_add(1);
            Serve(connection.Get());
        }
    }
    void Serve(SOCKET connection)
    {
        if (!SendAll(connection, "+OK ready\r\n")) return;
        for (;;) {
            std::string line = testing_support::ReadUntil(connection, "\r\n", kLongMs, nullptr);
            if (line.size() < 2) return; // closed or timed out
            line.resize(line.size() - 2);
            if (line == "NOOP") {
                SendAll(connection, "+OK\r\n");
            } else if (line.compare(0, 5, "RETR ") == 0) {
                // Message numbers start at 1, as in POP3, so RETR 1 sends m_messages[0], and 0 or
                // a number past the end gets -ERR.
                std::size_t n = std::stoul(line.substr(5));
                SendAll(connection, n >= 1 && n <= m_messages.size() ? RetrAnswer(m_messages[n - 1])
                                                                      : "-ERR no such message\r\n");
            } else if (line == "QUIT") {
                // Counted before the answer goes out, so a client that has read "+OK bye" can rely
                // on Quits() including it.
                m_quits.fetch_add(1);
                SendAll(connection, "+OK bye\r\n");
                return;
            } else {
                SendAll(connection, "-ERR unknown\r\n");
            }
        }
    }

    Listener m_listener;
    std::vector<std::string> m_messages;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_quits{0};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

using testing_support::CapturedLines;
using testing_support::InProcessHost;

// A client connection through dodarar, greeted.
class Client {
public:
    explicit Client(int port) : m_socket(ConnectTo(LoopbackAddress(port)))
    {
        EXPECT_TRUE(m_socket.Valid());
        // The greeting is exactly 11 bytes. Reading it here leaves the stream at the start of the
        // first answer.
        EXPECT_EQ(ReadExactly(m_socket.Get(), 11, kLongMs), "+OK ready\r\n");
    }
    // RETR n: the whole answer (without keep-alive lines), or what came
    // before the connection closed; *closed tells whether it did.
    std::string Retr(int n, bool* closed)
    {
        *closed = false;
        if (!SendAll(m_socket.Get(), "RETR " + std::to_string(n) + "\r\n")) return std::string();
        std::string rest;
        // Dot-stuffing keeps a lone dot line out of the message itself, so the first match is the
        // real end of the answer.
        std::string answer = testing_support::ReadUntil(m_socket.Get(), "\r\n.\r\n", kLongMs, &rest);
        // Without the terminator the connection was closed or the deadline passed. Reading on
        // until the close tells these apart through *closed and adds any bytes still to come.
        if (answer.size() < 5 || answer.compare(answer.size() - 5, 5, "\r\n.\r\n") != 0) {
            answer += testing_support::ReadUntilClosed(m_socket.Get(), kLongMs, closed);
        }
        const std::string comments = "Comments:  \r\n";
        const std::size_t status = answer.find("\r\n");
        // The number of these lines depends on how long the scan took, so they are taken out
        // before the comparison. Each erase moves the next one up to the same place, directly
        // after the status line; an equal line further down in the message stays.
        while (status != std::string::npos && answer.compare(status + 2, comments.size(), comments) == 0) {
            answer.erase(status + 2, comments.size());
        }
        return answer;
    }
    void Quit()
    {
        // A failed ASSERT returns from Quit only; the calling test goes on.
        ASSERT_TRUE(SendAll(m_socket.Get(), "QUIT\r\n"));
        EXPECT_EQ(ReadExactly(m_socket.Get(), 9, kLongMs), "+OK bye\r\n");
    }

private:
    platform::ScopedSocket m_socket;
};

// ---- The fixture's clamd, shared by the tests that do not stop it

class WithClamd : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing_support::StartSockets();
        info = ReadInfo(VEDA_CLAMD_INFO_FILE);
        // An empty map is a failure, since the fixture has not run, whereas a recorded reason in
        // "unavailable" only skips the test. This check has to come first, because looking up
        // info["unavailable"] adds that key to the map.
        ASSERT_FALSE(info.empty()) << "no " << VEDA_CLAMD_INFO_FILE
                                   << ": run these tests through ctest, whose clamd_server fixture starts clamd";
        if (!info["unavailable"].empty()) GTEST_SKIP() << "no clamd: " << info["unavailable"];
    }
    std::map<std::string, std::string> info;
};

TEST_F(WithClamd, FindsTheTestStringRawAndInAnAttachmentOverEveryTransport)
{
    TempFolder folder("clamd-engine");
    const std::string signature = host::TestVirusSignature();
    // The raw string across the client's 1000-byte chunks.
    std::string across(5000, 'a');
    // Places the signature at offset 970, so its first 30 characters end one chunk and the rest
    // begin the next. A search that looks at each chunk alone would miss it.
    across.replace(1000 - 30, signature.size(), signature);
    struct Case {
        const char* what;
        std::string content;
        bool infected;
    } cases[] = {
        {"clean", CleanMessage(), false},
        {"empty", "", false},
        {"raw", RawVirusMessage(), true},
        {"base64 attachment", Base64VirusMessage(), true},
        {"across chunks", across, true},
        {"one byte changed", kHeader + "\r\n" + signature.substr(0, 30) + "#" + signature.substr(31) + "\r\n", false},
    };
    // Makes sure the attachment case proves something: with the plain string anywhere in the
    // message, clamd would find it without decoding.
    ASSERT_EQ(Base64VirusMessage().find(signature), std::string::npos);
    for (const host::ClamdAddress& address : FixtureAddresses(info)) {
        // One scanner serves all the cases in turn, so a result left over from an infected file
        // would spoil the clean one that follows it.
        host::ClamdScanner scanner(address, 30000, 1000);
        for (const Case& c : cases) {
            const host::Verdict verdict = scanner.ScanFile(folder.File("message.eml", c.content));
            EXPECT_TRUE(verdict.kind == (c.infected ? host::VerdictKind::Infected : host::VerdictKind::Clean))
                << address.Text() << ", " << c.what << ": " << verdict.detail;
            if (c.infected) {
                EXPECT_EQ(verdict.detail, kSignatureName) << address.Text() << ", " << c.what;
            }
        }
    }
}

TEST_F(WithClamd, DodararDeliversCleanMailByteExactAndReplacesInfectedMail)
{
    const std::vector<std::string> messages = {CleanMessage(), RawVirusMessage(), Base64VirusMessage()};
    // Each transport gets a server, a folder and a dodarar of its own, so the detections and the
    // files left behind are counted from zero.
    for (const host::ClamdAddress& address : FixtureAddresses(info)) {
        SCOPED_TRACE(address.Text());
        TempFolder held("clamd-held");
        MailServer server(messages);
        host::HostSettings settings;
        settings.tempDirectory = held.Path();
        settings.scanner.engine = host::ScanEngine::Clamd;
        settings.scanner.clamd = address;
        // Declared after the server and the folder and therefore destroyed before them: when an
        // ASSERT leaves the loop early, dodarar still stops while both exist.
        InProcessHost dodarar(server.Port(), settings);
        ASSERT_TRUE(dodarar.started);
        EXPECT_TRUE(dodarar.lines.Contains("dodarar: scanner: clamd at " + address.Text() + ", which answered PING"))
            << dodarar.lines.All();

        Client client(dodarar.Port());
        bool closed = false;
        // Compared inside EXPECT_TRUE so that a failure does not print more than 20000 bytes of
        // message; the same holds for the other comparisons with the clean message.
        EXPECT_TRUE(client.Retr(1, &closed) == RetrAnswer(messages[0])) << "the clean message changed";
        // Both infected messages go over the connection that has just carried the clean one, so a
        // replacement must also leave the session usable.
        for (int n : {2, 3}) {
            const std::string answer = client.Retr(n, &closed);
            EXPECT_FALSE(closed);
            const std::string notice = Notice(messages[n - 1], "clamd", kSignatureName);
            // The status line still gives the size of the original, although the notice that
            // follows has another length: the server's line is expected to pass unchanged.
            EXPECT_EQ(answer, StatusLine(messages[n - 1]) + Stuffed(notice) + ".\r\n") << "message " << n;
            EXPECT_NE(answer.find("Subject: [removed] invoice"), std::string::npos) << answer;
            EXPECT_NE(answer.find(kSignatureName), std::string::npos) << answer;
        }
        client.Quit();
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        const std::string report = dodarar.lines.All();
        EXPECT_NE(report.find(", clean, clamd, "), std::string::npos) << report;
        EXPECT_NE(report.find("infected (" + kSignatureName + "), replaced, clamd, "), std::string::npos) << report;
        // One for the raw and one for the encoded message; the clean one must not add to it.
        EXPECT_EQ(dodarar.program->Services().Detections(), 2);
        // Neither a delivered nor a replaced message may leave its file behind in the folder.
        EXPECT_EQ(held.FileCount(), 0u);
    }
}

// ---- A clamd of the test's own, stopped and started again

// Runs the fixture script and waits for what it does to show: under Wine a
// Linux program runs, but its exit code does not come back.
class OwnClamd {
public:
    // The script is given VEDA_OWN_CLAMD_DIR, while this program reads through
    // VEDA_OWN_CLAMD_DIR_HERE. Both have to lead to the same folder, or Start waits in vain for
    // the file.
    OwnClamd() : m_infoHere(std::string(VEDA_OWN_CLAMD_DIR_HERE) + "/clamd.txt") {}
    ~OwnClamd() { Run("stop"); }

    // Removes the old info file, runs the script and then polls until a port or a reason for
    // having none appears. Without the removal, the port of an earlier run would be taken for the
    // new clamd's.
    bool Start()
    {
        std::error_code ignored;
        fs::remove(m_infoHere, ignored);
        if (!Run("start")) return false;
        const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
        while (platform::MonotonicMs() < deadline) {
            std::map<std::string, std::string> info = ReadInfo(m_infoHere);
            // The port entry is the sign of readiness; a file that is missing or does not have it
            // yet just means another round.
            if (!info["port"].empty()) {
                port = std::stoi(info["port"]);
                socketPath = info["socket"];
                return true;
            }
            if (!info["unavailable"].empty()) return false;
            platform::SleepMs(50);
        }
        return false;
    }

    // True once nothing answers on the port any more.
    bool Stop()
    {
        if (!Run("stop")) return false;
        const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
        while (platform::MonotonicMs() < deadline) {
            platform::ScopedSocket probe = ConnectTo(LoopbackAddress(port));
            // Both signs are needed: the port must refuse a connection and the info file must be
            // gone. A probe that still connects is closed again at the end of the round.
            if (!probe.Valid() && !fs::exists(m_infoHere)) return true;
            platform::SleepMs(50);
        }
        return false;
    }

    // Set by a successful Start and kept after Stop, which needs it for its probes.
    int port = 0;
    std::string socketPath;

private:
    // True means only that the script was launched. Its exit code is fetched and dropped, so Start
    // and Stop judge by the info file and the port instead.
    bool Run(const char* action)
    {
        platform::ChildProcess script;
        const std::string log = std::string(VEDA_OWN_CLAMD_DIR_HERE) + "-" + action + ".log";
        // Also creates the parent folder, where the log goes: its name is the folder's name with
        // "-start.log" or "-stop.log" added.
        fs::create_directories(VEDA_OWN_CLAMD_DIR_HERE);
        if (!script.Start(VEDA_BASH_PROGRAM, {VEDA_CLAMD_FIXTURE_SCRIPT, action, VEDA_OWN_CLAMD_DIR}, log)) {
            return false;
        }
        int code = 0;
        script.Wait(kLongMs, &code);
        return true;
    }

    std::string m_infoHere;
};

// A suite name of its own with the inherited SetUp, so these tests also skip where the shared
// fixture found no clamd.
class WithOwnClamd : public WithClamd {};

// Fetches the clean message with clamd up, stops clamd, and fetches it again on the same
// connection, where the onError setting decides the outcome. Then clamd returns and a new
// connection must get correct results from the same dodarar, without a restart.
TEST_F(WithOwnClamd, AStoppedClamdDropsTheRetrievalAndTheMessageComesWholeOnceItIsBack)
{
    OwnClamd clamd;
    ASSERT_TRUE(clamd.Start()) << ReadWholeFile(std::string(VEDA_OWN_CLAMD_DIR_HERE) + "-start.log");
    const std::vector<std::string> messages = {CleanMessage(), RawVirusMessage()};
    struct Case {
        host::ScanErrorAction onError;
        const char* name;
    } cases[] = {{host::ScanErrorAction::Drop, "drop"}, {host::ScanErrorAction::Pass, "pass"}};
    // Both cases share the one clamd, so each round has to end with it running again for the next
    // round's first fetch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder held("clamd-outage");
        MailServer server(messages);
        host::HostSettings settings;
        settings.tempDirectory = held.Path();
        settings.scanner.engine = host::ScanEngine::Clamd;
        settings.scanner.clamd.host = "127.0.0.1";
        settings.scanner.clamd.port = clamd.port;
        settings.scanner.timeoutMs = 5000;
        settings.scanner.onError = c.onError;
        InProcessHost dodarar(server.Port(), settings);
        ASSERT_TRUE(dodarar.started);

        bool closed = false;
        {
            Client client(dodarar.Port());
            // Shows that scanning worked on this connection before the outage, so that what
            // follows can be put down to the stop.
            EXPECT_TRUE(client.Retr(1, &closed) == RetrAnswer(messages[0]));
            ASSERT_TRUE(clamd.Stop());
            const std::string answer = client.Retr(1, &closed);
            if (c.onError == host::ScanErrorAction::Drop) {
                // The status line, then the end of the connection: no message, no termination line.
                EXPECT_TRUE(closed);
                EXPECT_EQ(answer, StatusLine(messages[0]));
            } else {
                EXPECT_FALSE(closed);
                EXPECT_TRUE(answer == RetrAnswer(messages[0])) << "not delivered unscanned as it was";
                // Only the passed retrieval leaves a connection to say QUIT on. With the later
                // client, the server therefore counts two QUITs for "pass" and one for "drop".
                client.Quit();
            }
        }
        const std::string report = dodarar.lines.All();
        // The reason must be the failed connection itself, with the address, and not a time-out.
        EXPECT_NE(report.find(std::string("error (clamd at 127.0.0.1:") + std::to_string(clamd.port) + ": cannot connect"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(c.onError == host::ScanErrorAction::Drop ? "), dropped, clamd, " : "), passed, clamd, "),
                  std::string::npos)
            << report;

        // clamd is back: the next fetch gets the message whole, and the infected one replaced.
        ASSERT_TRUE(clamd.Start());
        // dodarar still has the port it was given at its start, so this works only if the
        // restarted clamd listens on the same one.
        Client again(dodarar.Port());
        EXPECT_TRUE(again.Retr(1, &closed) == RetrAnswer(messages[0]));
        EXPECT_EQ(again.Retr(2, &closed),
                  StatusLine(messages[1]) + Stuffed(Notice(messages[1], "clamd", kSignatureName)) + ".\r\n");
        again.Quit();
        // Waited for before Stop, so that connection 1 is reported for the way it ended itself and
        // not for the shutdown.
        EXPECT_TRUE(dodarar.lines.WaitFor("dodarar: connection 1 from ", 20000));
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        // The first connection's line says whether it was dropped.
        EXPECT_NE(dodarar.lines.LineWith("dodarar: connection 1 from ")
                      .find(c.onError == host::ScanErrorAction::Drop
                                ? " ended (dropped by the module: a scan withheld the message, which stays on the server): "
                                : " ended (the client or the server closed): "),
                  std::string::npos)
            << dodarar.lines.All();
        // The dropped fetch never told the server to let the message go.
        EXPECT_EQ(server.Quits(), c.onError == host::ScanErrorAction::Drop ? 1 : 2);
        EXPECT_EQ(held.FileCount(), 0u);
    }
}

// ---- A scan command

TEST(WithScanCommand, TheExitCodeDecidesAndThePathArrivesAsOneArgument)
{
    // There is no fixture class here whose SetUp would do this.
    testing_support::StartSockets();
    const std::vector<std::string> messages = {CleanMessage(), RawVirusMessage()};
    // With neither flag set, the retrieval is expected to be dropped.
    struct Case {
        const char* code;
        bool delivered;  // unchanged
        bool replaced;   // by the notice
        const char* said;
    } cases[] = {
        {"0", true, false, ", clean, command, "},
        {"1", false, true, "infected (a threat), replaced, command, "},
        {"2", false, false, "error (the scan command ended with exit code 2), dropped, command, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("exit ") + c.code);
        // A blank in the folder's name: the path must still arrive as one argument.
        TempFolder held("scan command held");
        std::string command = VEDA_SCAN_EXIT_COMMAND;
        // Replaces the six characters of "{code}" before the command is split into words. The
        // configured command must contain them: without a match, replace throws std::out_of_range.
        command.replace(command.find("{code}"), 6, c.code);
        host::HostSettings settings;
        settings.tempDirectory = held.Path();
        settings.scanner.engine = host::ScanEngine::Command;
        std::string error;
        ASSERT_TRUE(host::SplitCommandWords(command, &settings.scanner.command, &error)) << error;
        MailServer server(messages);
        InProcessHost dodarar(server.Port(), settings);
        ASSERT_TRUE(dodarar.started);

        bool closed = false;
        {
            Client client(dodarar.Port());
            // Every case fetches the same clean message, so the difference between delivery,
            // notice and drop can come only from the exit code.
            const std::string answer = client.Retr(1, &closed);
            if (c.delivered) {
                EXPECT_TRUE(answer == RetrAnswer(messages[0]));
            } else if (c.replaced) {
                // A command that flags every file flags every field of the
                // notice too: it quotes none of them.
                EXPECT_EQ(answer, StatusLine(messages[0]) +
                                      Stuffed(host::BuildNotice({}, messages[0].size(),
                                                                host::ReplacementReason("command", "a threat"))) +
                                      ".\r\n");
            } else {
                EXPECT_TRUE(closed);
                // The status line had already gone out when the scan failed, so it is all the
                // client gets before the close.
                EXPECT_EQ(answer, StatusLine(messages[0]));
            }
            // After a drop there is no connection left, and the checks inside Quit would fail.
            if (!closed) client.Quit();
        }
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        const std::string report = dodarar.lines.All();
        EXPECT_NE(report.find(c.said), std::string::npos) << report;
        EXPECT_EQ(held.FileCount(), 0u);
    }
}

} // namespace
