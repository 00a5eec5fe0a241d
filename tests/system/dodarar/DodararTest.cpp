/*
 * Drives dodarar, a POP3 relay that holds and scans mail on its way, over loopback sockets between
 * scripted servers and raw clients. The in-process tests build the host inside the test program,
 * so they can read its counters and captured log lines; the program tests start the executable as
 * a child and judge it by exit code, output file and the files it leaves. Where mail flows, the
 * server end is set up first, because its port goes into dodarar's settings; then a client
 * connects, exact bytes are exchanged and dodarar is stopped. Final counters and leftover files
 * are checked after the stop, when no connection can still change them. MailServer and
 * GreetingServer join their threads in their destructors, so the connections they expect must come
 * and end, or the test waits for time-outs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/HostProgram.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/OpenFiles.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/ForeignFolder.h"
#include "tests/support/InProcessDodarar.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pop3Text.h"
#include "tests/support/ScriptedHost.h"
#include "tests/support/TimeStamp.h"

namespace {

using testing_support::ConnectTo;
using testing_support::Listener;
using testing_support::LoopbackAddress;
using testing_support::ReadExactly;
using testing_support::SendAll;
using testing_support::WaitForClose;

// The limit applies to each single wait, not to a whole test, so a run in which several waits fail
// one after another can take a multiple of 20 seconds.
constexpr int kLongMs = 20000; // generous: nothing here should come near it

// A POP3 dialogue as the scripted server and the client see it: a greeting,
// one write of pipelined commands, one write of all their answers.
struct Dialogue {
    // Both ends share one Dialogue and read by the sizes of these strings, so the object must not
    // change once a thread uses it.
    std::string greeting = "+OK scripted server ready\r\n";
    std::string commands;
    std::string answers;
};

// Builds commands and answers side by side, in the same order, because the server end sends all
// the answers as one block and the client compares them as one block. The first pair is "UIDL 1"
// with "+OK 1 uid-7919", the last UIDL pair ends in uid-39595000. The sizes are chosen large
// enough that neither direction fits one network read, so a relay that loses, repeats or reorders
// a piece shows up in the comparison.
Dialogue BigDialogue()
{
    Dialogue d;
    for (int i = 1; i <= 5000; ++i) {
        d.commands += "UIDL " + std::to_string(i) + "\r\n";
        d.answers += "+OK " + std::to_string(i) + " uid-" + std::to_string(i * 7919) + "\r\n";
    }
    d.commands += "LIST\r\n";
    d.answers += "+OK 40000 messages\r\n";
    // The sizes run from 1013 for message 1 to 521000 for message 40000. The lone dot after the
    // loop ends this multi-line answer; the relay must see it to know that the next status line
    // belongs to TOP.
    for (int i = 1; i <= 40000; ++i) d.answers += std::to_string(i) + " " + std::to_string(1000 + i * 13) + "\r\n";
    d.answers += ".\r\n";
    // Header lines with every byte value but CR and LF, and stuffed dots.
    d.commands += "TOP 1 0\r\n";
    d.answers += "+OK top of message follows\r\n";
    // These bytes become the value of one long header field. Zero bytes and values above 127 stay
    // in, so a relay that treats data as C strings or as text would change them.
    std::string bytes = testing_support::RandomBytes(200000, 5);
    std::string line = "X-Bytes: ";
    int lines = 0;
    for (char c : bytes) {
        // A random CR or LF would end the line at an arbitrary place, and a dot after it could
        // look like the termination line. Without them, the line ends are just the ones written
        // below.
        if (c == '\r' || c == '\n') continue;
        line.push_back(c);
        // A line is cut as soon as it reaches 76 characters, and since one character is added at a
        // time, each full line is exactly 76 long before its CR LF.
        if (line.size() >= 76) {
            d.answers += line + "\r\n";
            // The first and second full lines are followed by one that starts with a tab, the
            // usual header folding. The third is followed by one that starts with "..", a stuffed
            // dot, and so on in turns of three. No line can start with a random byte, so none can
            // turn into a termination line.
            line = (++lines % 3 == 0) ? ".." : "\t";
        }
    }
    // Sends the unfinished last line, then the blank line that ends the header, then the lone dot.
    // TOP 1 0 asks for no body lines, so nothing stands between the blank line and the dot.
    d.answers += line + "\r\n\r\n.\r\n";
    return d;
}

// The server end of one connection, run on a thread of its own.
void ServeDialogue(platform::ScopedSocket connection, const Dialogue& d)
{
    // The socket is taken by value, so it closes when this function returns, and that is the close
    // RunClient waits for at its end. A failed ASSERT leaves this function only; the thread ends
    // and the test goes on to its own checks.
    ASSERT_TRUE(connection.Valid());
    ASSERT_TRUE(SendAll(connection.Get(), d.greeting));
    // Nothing is answered until the whole block of commands is here. The relay therefore has to
    // pass on pipelined commands without waiting for the answer to an earlier one.
    const std::string commands = ReadExactly(connection.Get(), d.commands.size(), kLongMs);
    EXPECT_EQ(commands.size(), d.commands.size());
    // Compared as a truth value, so a failure prints one sentence and not two blocks of tens of
    // kilobytes. The size check before it already tells a short read from changed bytes.
    EXPECT_TRUE(commands == d.commands) << "commands changed on the way to the server";
    ASSERT_TRUE(SendAll(connection.Get(), d.answers));
    // QUIT comes apart from the pipelined block, after the client has read all its answers, so
    // these six bytes show that the relay still passes commands on after the large transfer.
    EXPECT_EQ(ReadExactly(connection.Get(), 6, kLongMs), "QUIT\r\n");
    SendAll(connection.Get(), "+OK bye\r\n");
}

// The client end.
void RunClient(int port, const Dialogue& d)
{
    // Mirrors ServeDialogue step by step: greeting, commands, answers, QUIT, goodbye, close. The
    // two must run at the same time, on different threads, since each blocks until the other has
    // sent its part.
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(port));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), d.greeting.size(), kLongMs), d.greeting);
    ASSERT_TRUE(SendAll(client.Get(), d.commands));
    // Reads by the expected length and not up to a terminator, because the block holds several
    // answers and more than one termination line. A relay that added bytes would show them here or
    // in the goodbye read that follows.
    const std::string answers = ReadExactly(client.Get(), d.answers.size(), kLongMs);
    EXPECT_EQ(answers.size(), d.answers.size());
    EXPECT_TRUE(answers == d.answers) << "answers changed on the way to the client";
    ASSERT_TRUE(SendAll(client.Get(), "QUIT\r\n"));
    EXPECT_EQ(ReadExactly(client.Get(), 9, kLongMs), "+OK bye\r\n");
    // The close has to travel too: the server end closes after its goodbye, and the relay must
    // then close the client's side and not leave it open.
    EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
}

using testing_support::CapturedLines;
using testing_support::InProcessHost;

// Fixture for the tests that run dodarar inside the test process. Sockets are started in SetUp
// because the test bodies open listeners as their first step.
class DodararInProcess : public ::testing::Test {
protected:
    void SetUp() override { testing_support::StartSockets(); }
};

// Passes the large dialogue through one connection and then checks the books: one connection
// accepted, no scan context left alive, no error report, one scan.
TEST_F(DodararInProcess, RelaysADialogueByteExactBothWays)
{
    Listener server;
    InProcessHost dodarar(server.Port());
    ASSERT_TRUE(dodarar.started);
    const Dialogue d = BigDialogue();

    // The accept happens on the new thread, while the main thread connects as the client. Both
    // lambdas' captures stay valid because the thread is joined before the locals go.
    std::thread serverThread([&] { ServeDialogue(server.Accept(kLongMs), d); });
    RunClient(dodarar.Port(), d);
    serverThread.join();

    // Stopped before the counters are read, so the connection's own thread has finished its
    // bookkeeping by then. UIDL and LIST are relayed without a scan, which is why the scan count
    // below is 1 and not more.
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->ConnectionsAccepted(), 1);
    EXPECT_EQ(dodarar.program->Services().LiveScanContexts(), 0);
    EXPECT_EQ(dodarar.program->Services().ErrorReports(), 0);
    // What TOP brought was held and scanned on its way.
    EXPECT_EQ(dodarar.program->Services().Scans(), 1);
    EXPECT_TRUE(dodarar.lines.Contains("listening on 127.0.0.1:" + std::to_string(dodarar.Port())));
}

// Runs four clients with the same small dialogue at the same time. It shows that connections share
// no relay state: mixing two of them would break the byte comparisons at both ends.
TEST_F(DodararInProcess, ServesSeveralClientsAtOnce)
{
    Listener server;
    InProcessHost dodarar(server.Port());
    ASSERT_TRUE(dodarar.started);
    Dialogue d;
    // The answers count up from "+OK 2 320" to "+OK 2 519", so each of the 200 is different and a
    // swapped or lost one is noticed.
    for (int i = 0; i < 200; ++i) {
        d.commands += "STAT\r\n";
        d.answers += "+OK 2 " + std::to_string(320 + i) + "\r\n";
    }

    constexpr int kClients = 4;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) threads.emplace_back([&] { RunClient(dodarar.Port(), d); });
    // One thread accepts, so that no two wait on the same listener.
    std::vector<std::thread> servers;
    // Which client gets which server end is open, as the accepts come in any order. That is
    // harmless because all pairs speak the same dialogue.
    for (int i = 0; i < kClients; ++i) {
        platform::ScopedSocket connection = server.Accept(kLongMs);
        // The socket is moved into the lambda, and moved again into ServeDialogue; the lambda has
        // to be mutable because the second move changes its captured socket.
        servers.emplace_back([&d, c = std::move(connection)]() mutable { ServeDialogue(std::move(c), d); });
    }
    for (std::thread& thread : servers) thread.join();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->ConnectionsAccepted(), kClients);
    EXPECT_EQ(dodarar.program->Services().LiveScanContexts(), 0);
}

// Stops dodarar while three greeted connections are idle, and expects both sides of each to be
// closed, a line for each that says it was broken off, and no connection or scan context left.
TEST_F(DodararInProcess, StopBreaksOpenConnectionsAndEndsCleanly)
{
    Listener server;
    InProcessHost dodarar(server.Port());
    ASSERT_TRUE(dodarar.started);

    constexpr int kClients = 3;
    std::vector<platform::ScopedSocket> clients;
    std::vector<platform::ScopedSocket> servers;
    // One pair is set up fully before the next begins, so clients[i] and servers[i] belong
    // together. Waiting for the greeting at the client proves that the relay is running for that
    // pair before the stop comes.
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(ConnectTo(LoopbackAddress(dodarar.Port())));
        ASSERT_TRUE(clients.back().Valid());
        servers.push_back(server.Accept(kLongMs));
        ASSERT_TRUE(servers.back().Valid());
        ASSERT_TRUE(SendAll(servers.back().Get(), "+OK hello\r\n"));
        EXPECT_EQ(ReadExactly(clients.back().Get(), 11, kLongMs), "+OK hello\r\n");
    }
    EXPECT_EQ(dodarar.program->ConnectionsRunning(), kClients);

    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(WaitForClose(clients[i].Get(), kLongMs)) << "client " << i;
        EXPECT_TRUE(WaitForClose(servers[i].Get(), kLongMs)) << "server " << i;
    }
    EXPECT_EQ(dodarar.program->ConnectionsRunning(), 0);
    EXPECT_EQ(dodarar.program->Services().LiveScanContexts(), 0);
    EXPECT_TRUE(dodarar.lines.Contains("stopped after 3 connection(s)"));
    EXPECT_EQ(dodarar.lines.CountWith(" ended (broken off: dodarar is stopping): "), kClients) << dodarar.lines.All();

    // The listener is closed too: nobody is served any more.
    platform::ScopedSocket late = ConnectTo(LoopbackAddress(dodarar.Port()));
    // Two outcomes are accepted. The connect may fail outright, which shows at once that nobody
    // listens; or it may succeed, and then the connection must be closed without being served.
    if (late.Valid()) {
        EXPECT_TRUE(WaitForClose(late.Get(), kLongMs));
    }
}

// The client can connect although the server is down, because dodarar accepts it first and then
// tries the server. The failure must therefore reach the client as a POP3 answer on the open
// connection.
TEST_F(DodararInProcess, AServerThatRefusesEndsTheClientConnection)
{
    // Opening a listener and letting it go at the end of the block yields a port number that
    // nobody listens on any more, so a connect to it is refused.
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.Port();
    }
    InProcessHost dodarar(closedPort);
    ASSERT_TRUE(dodarar.started);
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
    ASSERT_TRUE(client.Valid());
    // The client hears why before the close, and the line says it too.
    bool closed = false;
    // Reads all that comes until the close and compares it whole, so the refusal text must be the
    // complete and only thing the client gets.
    EXPECT_EQ(testing_support::ReadUntilClosed(client.Get(), kLongMs, &closed), host::kRefusalUnreachable);
    EXPECT_TRUE(closed);
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->Services().LiveScanContexts(), 0);
    EXPECT_EQ(dodarar.program->Services().ScanContextsCreated(), 0) << "the module never had it";
    EXPECT_NE(dodarar.lines.LineWith("dodarar: connection 1 from ")
                  .find(" to 127.0.0.1:" + std::to_string(closedPort) + " ended (the server is unreachable: error "),
              std::string::npos)
        << dodarar.lines.All();
}

// ---- Scanning: RETR and TOP answers are held, scanned by dodarar and delivered.

const std::string kComments = "Comments:  \r\n";

using testing_support::Stuffed;

// The octet count is that of the message before dot-stuffing, so the extra dots are not in the
// number. The message must end in CR LF, or the closing dot would not stand on a line of its own.
std::string RetrAnswer(const std::string& message)
{
    return "+OK " + std::to_string(message.size()) + " octets\r\n" + Stuffed(message) + ".\r\n";
}

const std::string kTopStatus = "+OK top of message follows\r\n";

// The header, the blank line and the first `lines` lines of the body.
std::string TopAnswer(const std::string& message, std::size_t lines)
{
    // With "A", a blank line, "b" and "c", the header end is found at 1 and end becomes 5; one
    // body line moves it to 8, just after "b" and its CR LF. A message with no blank line is taken
    // whole.
    std::size_t end = message.find("\r\n\r\n");
    end = end == std::string::npos ? message.size() : end + 4;
    // Steps over one line for each count and stops at the end of the message, so a count such as
    // 100 gives the whole text. The body must end in CR LF, as the messages here do, because each
    // step jumps just past the next line end.
    for (std::size_t i = 0; i < lines && end < message.size(); ++i) end = message.find("\r\n", end) + 2;
    return kTopStatus + Stuffed(message.substr(0, end)) + ".\r\n";
}

// Holds the cases that are easily damaged on the way: a line that starts with a dot, a line that
// is only a dot, one with two dots, and bytes above 127. Without stuffing, the lone dot would end
// the answer early.
const std::string kCleanMessage = "From: Alice <a@example.org>\r\n"
                                  "To: Bob <b@example.org>\r\n"
                                  "Subject: figures\r\n"
                                  "\r\n"
                                  ".starts with a dot\r\n"
                                  ".\r\n"
                                  "..\r\n"
                                  "8-bit \xe4\xf6\xfc\r\n";

// The test signature stands on the second body line, which the TOP tests depend on: one body line
// does not reach it, two do. The odd letter case of the header names and the folded subject let
// the tests see how the replacement rebuilds the header.
std::string InfectedMessage()
{
    return "Return-Path: <m@example.org>\r\n"
           "from: Mallory <m@example.org>\r\n"
           "TO: Bob <b@example.org>\r\n"
           "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n"
           "Subject: invoice\r\n"
           " (folded)\r\n"
           "\r\n"
           "see attachment\r\n" +
           host::TestVirusSignature() + "\r\n"
           ".trailing dotted line\r\n";
}

// A temporary folder of the test's own, so that files left behind show.
class TempFolder {
public:
    TempFolder()
    {
        // The system path comes back in this buffer, and the folder's name is appended to it
        // without a separator, so the path is expected to end in one.
        char system[260] = {};
        EXPECT_TRUE(platform::SystemTempDirectory(system, sizeof(system)));
        // The process id keeps test programs that run side by side apart, the clock keeps folders
        // made one after another apart, and the object's address helps where two live in the same
        // test at the same millisecond.
        m_path = std::string(system) + "dodarar-test-" + std::to_string(platform::CurrentProcessId()) + "-" +
                 std::to_string(platform::MonotonicMs()) + "-" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
        // The module holds mail only in a folder of the user's alone.
        EXPECT_EQ(platform::PrivateDirectoryStatus::Created, platform::MakePrivateDirectory(m_path.c_str())) << m_path;
    }
    // A failed removal is ignored through the error code, since an exception must not leave a
    // destructor. The folder may also be gone already: the quarantine test deletes it itself.
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }
    // Counts each entry at the top level, files and folders alike, whatever its name; what lies
    // inside a subfolder is not counted. A folder that is missing or cannot be opened counts as 0.
    std::size_t FileCount() const
    {
        std::size_t count = 0;
        std::error_code ignored;
        for (auto it = std::filesystem::directory_iterator(m_path, ignored); it != std::filesystem::directory_iterator();
             ++it) {
            ++count;
        }
        return count;
    }

private:
    std::string m_path;
};

// The server: answers RETR n with the scripted message n, TOP n m with its
// head and m lines, NOOP with +OK (counted), QUIT with +OK bye; each of the
// connections it waits for on a thread of its own.
class MailServer {
public:
    // The thread starts in the constructor's body, when all members exist. Messages are numbered
    // from 1 in the protocol and kept from index 0 here.
    explicit MailServer(std::vector<std::string> messages, int connections = 1)
        : m_messages(std::move(messages)), m_connections(connections)
    {
        m_thread = std::thread([this] { Run(); });
    }
    // Waits until all expected connections were accepted and have ended. A test must therefore
    // close or quit its clients before this object goes; a connection that never comes costs the
    // accept's full time-out and is reported as a failure.
    ~MailServer() { m_thread.join(); }
    int Port() const { return m_listener.Port(); }
    // Atomic because several connections' threads count at the same time as the test reads.
    int Noops() const { return m_noops.load(); }
    int Quits() const { return m_quits.load(); }

private:
    void Run()
    {
        std::vector<std::thread> served;
        // Accepts one after another but serves each on its own thread, so a client that holds its
        // session open does not keep the next one from its greeting.
        for (int i = 0; i < m_connections; ++i) {
            platform::ScopedSocket connection = m_listener.Accept(kLongMs);
            if (!connection.Valid()) {
                ADD_FAILURE() << "connection " << i + 1 << " of " << m_connections << " never came";
                // One missing connection ends the loop. The later ones would most likely time out
                // too, each after its own full wait.
                break;
            }
            served.emplace_back([this, c = std::move(connection)]() mutable { Serve(std::move(c)); });
        }
        for (std::thread& thread : served) thread.join();
    }

    void Serve(platform::ScopedSocket connection)
    {
        ASSERT_TRUE(SendAll(connection.Get(), "+OK ready\r\n"));
        std::string pending;
        for (;;) {
            std::string line = testing_support::ReadUntil(connection.Get(), "\r\n", kLongMs, nullptr);
            // A complete line has at least its CR LF, so anything shorter means that no further
            // command came. Returning closes the socket, which the relay sees as the server
            // leaving.
            if (line.size() < 2) return; // closed or timed out
            line.resize(line.size() - 2);
            if (line == "NOOP") {
                m_noops.fetch_add(1);
                SendAll(connection.Get(), "+OK\r\n");
            } else if (line.compare(0, 5, "RETR ") == 0) {
                std::size_t n = std::stoul(line.substr(5));
                // Message 0 and numbers past the list get an error answer and no message. n is
                // unsigned, so the lower check is needed before n - 1 is used as an index.
                if (n >= 1 && n <= m_messages.size()) {
                    SendAll(connection.Get(), RetrAnswer(m_messages[n - 1]));
                } else {
                    SendAll(connection.Get(), "-ERR no such message\r\n");
                }
            } else if (line.compare(0, 4, "TOP ") == 0) {
                // For "TOP 2 1" the second blank is at 5, so the number is "2" and the count "1".
                // For "TOP 2" no blank is found; the first part then runs to the end of the line
                // and the count is 0.
                const std::size_t blank = line.find(' ', 4);
                const std::size_t n = std::stoul(line.substr(4, blank - 4));
                const std::size_t lines = blank == std::string::npos ? 0 : std::stoul(line.substr(blank + 1));
                if (n >= 1 && n <= m_messages.size()) {
                    SendAll(connection.Get(), TopAnswer(m_messages[n - 1], lines));
                } else {
                    SendAll(connection.Get(), "-ERR no such message\r\n");
                }
            } else if (line == "QUIT") {
                // Counted before the goodbye is sent, so a client that has read "+OK bye" can rely
                // on Quits() including its own.
                m_quits.fetch_add(1);
                SendAll(connection.Get(), "+OK bye\r\n");
                return;
            } else {
                SendAll(connection.Get(), "-ERR unknown\r\n");
            }
        }
    }

    // Declared first so that the port is known and open as soon as the constructor has run. A
    // client that comes before the thread reaches its accept waits in the listener's queue.
    Listener m_listener;
    std::vector<std::string> m_messages;
    int m_connections;
    std::atomic<int> m_noops{0};
    std::atomic<int> m_quits{0};
    std::thread m_thread;
};

// Reads one RETR answer whole: the status line, any keep-alive lines, the
// stuffed message and the termination line. *comments counts the keep-alive lines.
std::string ReadRetrAnswer(SOCKET client, int* comments)
{
    // In one read: the status line and the message may arrive together.
    std::string answer = testing_support::ReadUntil(client, "\r\n.\r\n", kLongMs);
    *comments = 0;
    // Keep-alive lines are expected directly behind the status line. With two of them, both are
    // erased at the same position, the count becomes 2, and what is left equals the plain
    // RetrAnswer, so one comparison fits runs with and without keep-alive.
    const std::size_t status = answer.find("\r\n");
    while (status != std::string::npos && answer.compare(status + 2, kComments.size(), kComments) == 0) {
        answer.erase(status + 2, kComments.size());
        ++*comments;
    }
    return answer;
}

// Gives the held files a folder that the test can count, and that a start of dodarar does not
// share with other runs.
host::HostSettings SettingsIn(const TempFolder& temp)
{
    host::HostSettings settings;
    settings.tempDirectory = temp.Path();
    return settings;
}

// dodarar in front of the server's messages, its held files in a folder of
// the test's own, and a client connected through it.
struct ScanningRun {
    // Builds everything in one step: the folder, then the server, then dodarar with the server's
    // port. The callback changes the settings before dodarar is made, as it reads them at its
    // start.
    explicit ScanningRun(std::vector<std::string> messages,
                         const std::function<void(host::HostSettings&)>& adjust = {})
        : server(std::move(messages)), dodarar(server.Port(), Adjusted(SettingsIn(temp), adjust))
    {
    }
    // Takes the settings by value and returns the changed copy, so it can stand in the initializer
    // list. The default callback is empty and must not be called.
    static host::HostSettings Adjusted(host::HostSettings settings,
                                       const std::function<void(host::HostSettings&)>& adjust)
    {
        if (adjust) adjust(settings);
        return settings;
    }
    // The client is connected and has the greeting.
    bool Connect()
    {
        // Gives false for each failure on the way, start, connect or greeting, so the caller needs
        // one ASSERT before it sends commands.
        if (!dodarar.started) return false;
        client = ConnectTo(LoopbackAddress(dodarar.Port()));
        return client.Valid() && ReadExactly(client.Get(), 11, kLongMs) == "+OK ready\r\n";
    }
    // A command and its held answer; *comments counts the keep-alive lines.
    std::string Held(const std::string& command, int* comments)
    {
        // Reads up to the termination line. It fits commands whose answer is a complete message;
        // an "-ERR" answer has no such line, and the read would last until its time-out.
        EXPECT_TRUE(SendAll(client.Get(), command));
        return ReadRetrAnswer(client.Get(), comments);
    }
    // QUIT, the close, dodarar's stop, and no file left behind.
    void Quit()
    {
        // The order matters: the close shows that the session ended by itself, the stop waits for
        // the rest, and then the folder must be empty. Counting earlier could catch a held file
        // that is just about to be removed.
        ASSERT_TRUE(SendAll(client.Get(), "QUIT\r\n"));
        EXPECT_EQ(ReadExactly(client.Get(), 9, kLongMs), "+OK bye\r\n");
        EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        EXPECT_EQ(dodarar.program->Services().LiveScanContexts(), 0);
        EXPECT_EQ(temp.FileCount(), 0u) << "message files left in " << temp.Path();
    }

    // Members are built in this order and destroyed in reverse. The folder must exist before
    // dodarar gets its path, and the server must have its port before dodarar is told it. At the
    // end the client closes first, then dodarar goes, so the server's threads can finish and be
    // joined before the folder is removed.
    TempFolder temp;
    MailServer server;
    InProcessHost dodarar;
    platform::ScopedSocket client;
};

// Sends both kinds of message through one session. The untouched one must arrive byte for byte;
// the other must arrive as the replacement that the host's own scan function makes from it.
TEST_F(DodararInProcess, DeliversACleanMessageUnchangedAndReplacesATestVirus)
{
    ScanningRun run({kCleanMessage, InfectedMessage()});
    ASSERT_TRUE(run.Connect());

    // Starts at -1 so that the following check for 0 proves the helper has set it.
    int comments = -1;
    EXPECT_EQ(run.Held("RETR 1\r\n", &comments), RetrAnswer(kCleanMessage));
    EXPECT_EQ(comments, 0);

    const std::string replaced = run.Held("RETR 2\r\n", &comments);
    const std::string replacement = host::ScanMessage(InfectedMessage()).replacement;
    ASSERT_FALSE(replacement.empty());
    // The octet count is still that of the original message, because the status line is passed on
    // before the scan has a result. The replacement follows as it is, without further stuffing.
    EXPECT_EQ(replaced, "+OK " + std::to_string(InfectedMessage().size()) + " octets\r\n" + replacement + ".\r\n");
    EXPECT_EQ(replaced.find(host::TestVirusSignature()), std::string::npos);
    // The replacement's header has the folded subject joined to one line behind a mark, and the
    // sender's field name in its usual spelling although the original wrote it in lower case.
    EXPECT_NE(replaced.find("Subject: [removed] invoice (folded)\r\n"), std::string::npos) << replaced;
    EXPECT_NE(replaced.find("From: Mallory <m@example.org>\r\n"), std::string::npos) << replaced;

    run.Quit();
    host::HostServices& services = run.dodarar.program->Services();
    // Two messages make two scans, but one scan context: contexts are counted per connection,
    // scans per message.
    EXPECT_EQ(services.Scans(), 2);
    EXPECT_EQ(services.Detections(), 1);
    EXPECT_EQ(services.ScanContextsCreated(), 1);
    EXPECT_TRUE(run.dodarar.lines.Contains("clean"));
    EXPECT_TRUE(run.dodarar.lines.Contains("infected (EICAR test file), replaced"));
}

// With --quarantine the message the client no longer gets is kept whole;
// once it cannot be kept, it is not replaced but dropped: the connection
// ends without a termination line and the server saw no QUIT.
TEST_F(DodararInProcess, KeepsAReplacedMessageInTheQuarantineAndDropsOneItCannotKeep)
{
    // The quarantine is a second folder beside the one for held files, so the two can be counted
    // apart.
    TempFolder quarantine;
    const std::string folder = quarantine.Path();
    ScanningRun run({kCleanMessage, InfectedMessage()},
                    [&folder](host::HostSettings& settings) { settings.quarantineDirectory = folder; });
    ASSERT_TRUE(run.Connect());

    int comments = -1;
    const std::string replaced = run.Held("RETR 2\r\n", &comments);
    EXPECT_EQ(replaced, "+OK " + std::to_string(InfectedMessage().size()) + " octets\r\n" +
                            host::ScanMessage(InfectedMessage()).replacement + ".\r\n");
    // Must stop the test if it fails: the next line reads the first directory entry without
    // checking that there is one.
    ASSERT_EQ(quarantine.FileCount(), 1u);
    const auto kept = std::filesystem::directory_iterator(folder)->path();
    {
        // Closed before the folder goes: Windows removes no open file.
        std::ifstream in(kept, std::ios::binary);
        // The kept copy must be the original message, without the dots that stuffing adds on the
        // wire, and read in binary so that line ends are compared as they are.
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                    InfectedMessage());
    }
    EXPECT_TRUE(run.dodarar.lines.Contains("infected (EICAR test file), quarantined as " + kept.string() + ", replaced"));

    // Takes the folder away under the running program, so the same message that was replaced a
    // moment ago can now not be kept. The session is the same, which shows that the folder is
    // needed at each detection and not just at the start.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(SendAll(run.client.Get(), "RETR 2\r\n"));
    // There is no termination line to wait for, so this read ends with the close and returns what
    // came before it: at most the status line and a part that does not hold the signature.
    const std::string cut = testing_support::ReadUntil(run.client.Get(), "\r\n.\r\n", kLongMs);
    EXPECT_EQ(cut.find("\r\n.\r\n"), std::string::npos) << cut;
    EXPECT_EQ(cut.find(host::TestVirusSignature()), std::string::npos);
    EXPECT_TRUE(WaitForClose(run.client.Get(), kLongMs));
    EXPECT_TRUE(run.dodarar.lines.Contains("infected (EICAR test file), not quarantined ("));
    // Stops directly and does not call run.Quit(), because the connection is already gone and a
    // QUIT could not be answered.
    EXPECT_EQ(run.dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(run.temp.FileCount(), 0u) << "message files left in " << run.temp.Path();
}

// A scan command holds nothing of dodarar's or the module's: not the
// sockets of the connections, not the held files, not the log; only what
// the test program itself passes on to its children.
TEST_F(DodararInProcess, AScanCommandInheritsNoneOfTheModulesDescriptors)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "handles are not counted so there";
    // Counted before dodarar and its sockets exist, so the number is what the test program alone
    // hands to a child. The helper gets it as an argument and has to find the same number.
    const unsigned long own = platform::InheritableDescriptors();
    ScanningRun run({kCleanMessage}, [own](host::HostSettings& settings) {
        settings.scanner.engine = host::ScanEngine::Command;
        settings.scanner.command = {testing_support::ProgramFolder() + "scan_exit_helper" +
                                        platform::ExecutableSuffix(),
                                    "fds=" + std::to_string(own), "{}"};
    });
    ASSERT_TRUE(run.Connect());
    int comments = -1;
    // The helper's verdict carries the result: the message is delivered unchanged if the helper
    // accepts it, so a wrong count shows both here and in the log line checked below.
    EXPECT_EQ(run.Held("RETR 1\r\n", &comments), RetrAnswer(kCleanMessage));
    run.Quit();
    EXPECT_TRUE(run.dodarar.lines.Contains("clean")) << "the command found descriptors it should not hold";
}

// A head without the test string is clean; one that reaches it, or a count
// past the message's end, is replaced as the whole message would be.
TEST_F(DodararInProcess, ScansWhatTopBringsAsItScansAMessage)
{
    ScanningRun run({kCleanMessage, InfectedMessage()});
    ASSERT_TRUE(run.Connect());

    int comments = -1;
    // A count far past the end gives the whole message, so this answer differs from RETR's in its
    // status line alone.
    EXPECT_EQ(run.Held("TOP 1 100\r\n", &comments), TopAnswer(kCleanMessage, 100));
    const std::string head = run.Held("TOP 2 1\r\n", &comments);
    // One body line stops before the signature, so this head of an infected message is passed on
    // as it is.
    EXPECT_EQ(head, TopAnswer(InfectedMessage(), 1));
    EXPECT_NE(head.find("see attachment\r\n.\r\n"), std::string::npos) << head;

    // Two body lines reach the signature, so the part is replaced although the client asked for no
    // more than a part.
    const std::string partReplaced = run.Held("TOP 2 2\r\n", &comments);
    const std::string wholeReplaced = run.Held("TOP 2 100\r\n", &comments);
    for (const std::string& replaced : {partReplaced, wholeReplaced}) {
        EXPECT_EQ(replaced.compare(0, kTopStatus.size(), kTopStatus), 0) << replaced;
        EXPECT_EQ(replaced.find(host::TestVirusSignature()), std::string::npos);
        EXPECT_NE(replaced.find("Subject: [removed] invoice (folded)\r\n"), std::string::npos) << replaced;
    }
    const std::string replacement = host::ScanMessage(InfectedMessage()).replacement;
    ASSERT_FALSE(replacement.empty());
    // The full answer can be compared with the replacement made from the whole message. The
    // shorter one was made from a cut message, so the loop above checks its features and not its
    // exact text.
    EXPECT_EQ(wholeReplaced, kTopStatus + replacement + ".\r\n");

    run.Quit();
    // Four TOP answers are four scans, also for the same message asked again; the two that reached
    // the signature are the detections.
    EXPECT_EQ(run.dodarar.program->Services().Scans(), 4);
    EXPECT_EQ(run.dodarar.program->Services().Detections(), 2);
}

// The scan takes 800 ms and the interval is 100 ms, which leaves room for several keep-alive
// rounds. The test asks for at least one on each side, so that a slow machine passes too.
TEST_F(DodararInProcess, AScanDelayShowsTheKeepAliveOnBothSides)
{
    host::HostSettings settings;
    settings.intervalMs = 100;
    settings.scanDelayMs = 800;
    MailServer server({kCleanMessage});
    InProcessHost dodarar(server.Port(), settings);
    ASSERT_TRUE(dodarar.started);

    platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\n"));
    int comments = 0;
    // The keep-alive lines are taken out and counted by the helper, so the message must be
    // unchanged apart from them.
    EXPECT_EQ(ReadRetrAnswer(client.Get(), &comments), RetrAnswer(kCleanMessage));
    EXPECT_GE(comments, 1);
    // The module consumed the server's NOOP answers: the next answer is QUIT's.
    ASSERT_TRUE(SendAll(client.Get(), "QUIT\r\n"));
    EXPECT_EQ(ReadExactly(client.Get(), 9, kLongMs), "+OK bye\r\n");
    EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
    EXPECT_GE(server.Noops(), 1);
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
}

// The scan would take ten minutes, far longer than any wait here, so the test can pass only if the
// stop breaks the scan off.
TEST_F(DodararInProcess, StopDuringALongScanEndsPromptly)
{
    host::HostSettings settings;
    settings.scanDelayMs = 600000;
    MailServer server({kCleanMessage});
    InProcessHost dodarar(server.Port(), settings);
    ASSERT_TRUE(dodarar.started);

    platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\n"));
    // The status line comes at once; the message waits for the scan.
    EXPECT_EQ(testing_support::ReadUntil(client.Get(), "\r\n", kLongMs),
              "+OK " + std::to_string(kCleanMessage.size()) + " octets\r\n");
    // A scan is counted when it begins, before its delay is over. Waiting for the count puts the
    // stop into the middle of the scan and not before it.
    const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
    while (dodarar.program->Services().Scans() == 0 && platform::MonotonicMs() < deadline) platform::SleepMs(10);
    ASSERT_EQ(dodarar.program->Services().Scans(), 1);

    const std::uint64_t stopping = platform::MonotonicMs();
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    // The bound of 10 seconds is half the general limit and a small part of the scan's delay,
    // which leaves time for a loaded machine without hiding a stop that waits.
    EXPECT_LT(platform::MonotonicMs() - stopping, 10000u);
    EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
    EXPECT_EQ(dodarar.program->Services().LiveScanContexts(), 0);
}

// ---- The folder for held messages, and what a quit leaves behind.

std::string Separator()
{
    return std::string(1, platform::PathSeparator());
}

void Plant(const std::string& path)
{
    // The stream is a temporary, so the file is written and closed when the statement ends. An
    // open file could not be removed on Windows, and the tests want to see it removed.
    std::ofstream(path, std::ios::binary) << "mail an earlier run held\r\n";
}

// An error, such as a folder on the way that cannot be read, counts as not existing.
bool Exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The module's held files ("tpx*.tmp") in a folder.
std::size_t MessageFiles(const TempFolder& folder)
{
    std::size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(folder.Path(), ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        // Uses the host's own test for the name, so a lock file or a planted note in the same
        // folder does not count.
        if (host::IsMessageFileName(it->path().filename().string())) ++count;
    }
    return count;
}

// The same leftovers are planted twice: once where dodarar makes its own folder, once in a folder
// the user named. It may clear the first at start, but not the second, where the files could
// belong to someone else.
TEST_F(DodararInProcess, StaleMessageFilesGoFromItsOwnFolderOnlyAtStart)
{
    struct Case {
        const char* what;
        bool ownFolder;
    } cases[] = {{"a folder of its own", true}, {"a folder given with --temp-dir", false}};
    for (const Case& c : cases) {
        TempFolder parent;
        const std::string folder = c.ownFolder ? parent.Path() + Separator() + host::PrivateFolderName() : parent.Path();
        if (c.ownFolder) {
            // The folder is made before the start, with the rights dodarar expects, so it looks
            // like one that an earlier run left.
            ASSERT_EQ(platform::MakePrivateDirectory(folder.c_str()), platform::PrivateDirectoryStatus::Created);
        }
        // One name is in mixed case and one in capitals, so both spellings must be known as
        // message files. The note beside them must stay in both cases.
        const std::string stale[] = {folder + Separator() + "tpx1A2B.tmp", folder + Separator() + "TPXBEEF.TMP"};
        const std::string other = folder + Separator() + "notes.txt";
        for (const std::string& path : stale) Plant(path);
        Plant(other);

        host::HostSettings settings;
        if (!c.ownFolder) settings.tempDirectory = folder;
        // No client connects in this test, so the server port is never used. The parent is set in
        // both cases, which shows that a folder given in the settings goes before it.
        InProcessHost dodarar(9, settings, [&](host::ProgramOptions& o) { o.privateFolderParent = parent.Path(); });
        ASSERT_TRUE(dodarar.started) << c.what;
        EXPECT_EQ(dodarar.program->Services().TempDirectory(), folder + Separator()) << c.what;
        for (const std::string& path : stale) EXPECT_EQ(Exists(path), !c.ownFolder) << c.what << ": " << path;
        EXPECT_TRUE(Exists(other)) << c.what;
        // Checks both directions at once: the line must appear for the own folder and must not
        // appear for the given one.
        EXPECT_EQ(dodarar.lines.Contains("removed 2 message file(s) an earlier run left"), c.ownFolder)
            << c.what << "\n" << dodarar.lines.All();
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    }
}

// Runs side by side share the folder: a run that starts while another one
// still holds mail there removes nothing, even after the first run left.
TEST_F(DodararInProcess, ARunNeverRemovesTheFilesOfAnotherRunningOne)
{
    TempFolder parent;
    const std::string folder = parent.Path() + Separator() + host::PrivateFolderName();
    auto options = [&](host::ProgramOptions& o) { o.privateFolderParent = parent.Path(); };
    // Held by a pointer so that the first run can be ended and destroyed while the second goes on;
    // a plain local would live to the end of the test.
    auto first = std::make_unique<InProcessHost>(9, host::HostSettings(), options);
    ASSERT_TRUE(first->started);
    InProcessHost second(9, host::HostSettings(), options);
    ASSERT_TRUE(second.started);
    EXPECT_TRUE(second.lines.Contains("which another dodarar uses too")) << second.lines.All();
    // The second run's held message, then the first run ends.
    const std::string held = folder + Separator() + "tpx5E0D.tmp";
    // Stands for mail that the second run holds. It looks just like a stale file, so only the
    // knowledge that another run is alive can protect it.
    Plant(held);
    EXPECT_EQ(first->Stop(), host::kExitOk);
    first.reset();

    // The third run starts when the one that made the folder has left but the second still uses
    // it. It must say that the folder is shared and keep the file.
    InProcessHost third(9, host::HostSettings(), options);
    ASSERT_TRUE(third.started);
    EXPECT_TRUE(Exists(held)) << "a running dodarar's file was taken for a stale one\n" << third.lines.All();
    EXPECT_TRUE(third.lines.Contains("which another dodarar uses too")) << third.lines.All();
    EXPECT_EQ(third.Stop(), host::kExitOk);
    EXPECT_EQ(second.Stop(), host::kExitOk);
}

TEST_F(DodararInProcess, ItsOwnFolderIsForTheUserAloneOrAFreshOneIsMade)
{
    // The separator tells the two kinds of system apart, because the checks on rights below need
    // POSIX modes.
    const bool posix = platform::PathSeparator() == '/';
    enum class Before { Nothing, AFile, AnOpenFolder };
    struct Case {
        const char* what;
        Before before;
        bool fresh; // a folder of another name is made for the run
        const char* said;
    } cases[] = {
        {"nothing there", Before::Nothing, false, "removed 0 message file(s)"},
        {"a file in its place", Before::AFile, true, "is no folder; using"},
        {"a folder others may enter", Before::AnOpenFolder, true, "is open to other users; using"},
    };
    // Each round has its own parent, so the rounds cannot see each other's folders.
    for (const Case& c : cases) {
        if (c.before == Before::AnOpenFolder && !posix) continue; // Windows folders carry ACLs, not modes
        TempFolder parent;
        const std::string folder = parent.Path() + Separator() + host::PrivateFolderName();
        if (c.before == Before::AFile) Plant(folder);
        if (c.before == Before::AnOpenFolder) {
            ASSERT_TRUE(platform::MakeDirectory(folder.c_str()));
            std::filesystem::permissions(folder, std::filesystem::perms::all);
            // Looks like a stale message, but lies in a folder that others may enter. It must
            // still be there at the end, because dodarar moves elsewhere and cleans nothing here.
            Plant(folder + Separator() + "tpx0001.tmp");
        }
        // Kept outside the inner block: the last check needs the path when the program object is
        // already destroyed.
        std::string used;
        {
            InProcessHost dodarar(9, {}, [&](host::ProgramOptions& o) { o.privateFolderParent = parent.Path(); });
            ASSERT_TRUE(dodarar.started) << c.what;
            used = dodarar.program->Services().TempDirectory();
            EXPECT_TRUE(dodarar.lines.Contains(c.said)) << c.what << "\n" << dodarar.lines.All();
            if (c.fresh) {
                // A fresh folder's name is the usual one with a dash and more behind it, so the
                // comparison covers the length of the usual path plus one.
                EXPECT_EQ(used.compare(0, folder.size() + 1, folder + "-"), 0) << c.what << ": " << used;
            } else {
                EXPECT_EQ(used, folder + Separator()) << c.what;
            }
            EXPECT_TRUE(std::filesystem::is_directory(used)) << c.what;
            if (posix) {
                // The mask leaves just the permission bits, so special bits such as the sticky bit
                // do not disturb the comparison. What is left must be full rights for the owner
                // and none for others.
                EXPECT_EQ(std::filesystem::status(used).permissions() & std::filesystem::perms::all,
                          std::filesystem::perms::owner_all)
                    << c.what;
            }
            EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        }
        if (c.before == Before::AnOpenFolder) {
            EXPECT_TRUE(Exists(folder + Separator() + "tpx0001.tmp")) << "files in a folder not its own stay";
        }
        // A fresh folder was for this run alone; its own folder stays for the next.
        EXPECT_EQ(Exists(used + "dodarar.lock"), !c.fresh) << c.what;
    }
}

TEST_F(DodararInProcess, WithoutAUsableParentStartSaysToNameAFolder)
{
    TempFolder parent;
    host::ProgramOptions options;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    options.serverHost = "127.0.0.1";
    options.serverPort = 9;
    // The parent does not exist, so neither the usual folder nor a fresh one can be made. The
    // program is built directly here, since the test wants the text of the failed start.
    options.privateFolderParent = parent.Path() + Separator() + "missing" + Separator();
    host::HostProgram program(options, nullptr);
    std::string error;
    EXPECT_FALSE(program.Start(&error));
    EXPECT_NE(error.find("name one with --temp-dir"), std::string::npos) << error;
}

TEST_F(DodararInProcess, AFreshFolderGoesWhenStartFails)
{
    TempFolder parent;
    // With the name taken by a file, dodarar has to make a fresh folder, and the missing module
    // then makes the start fail after that.
    Plant(parent.Path() + Separator() + host::PrivateFolderName()); // no folder: a fresh one is made
    {
        host::ProgramOptions options;
        options.listenHost = "127.0.0.1";
        options.listenPort = 0;
        options.serverHost = "127.0.0.1";
        options.serverPort = 9;
        options.modulePath = "no-such-module.bin";
        options.privateFolderParent = parent.Path();
        host::HostProgram program(options, nullptr);
        std::string error;
        EXPECT_FALSE(program.Start(&error));
        // The two entries are the planted file and the fresh folder. The failed start leaves the
        // folder; it goes when the program object is destroyed at the end of the block.
        EXPECT_EQ(parent.FileCount(), 2u) << "the fresh folder is there while the program lives";
    }
    EXPECT_EQ(parent.FileCount(), 1u) << "only the planted file stays in " << parent.Path();
}

TEST_F(DodararInProcess, AQuitAtOnceRemovesTheHeldFiles)
{
    struct Case {
        const char* what;
        bool ownFolder;
        int removed; // the held file, and in its own folder the one planted too
    } cases[] = {{"a folder of its own", true, 2}, {"a folder given with --temp-dir", false, 1}};
    for (const Case& c : cases) {
        TempFolder parent;
        host::HostSettings settings;
        // Keeps the first message held for the whole round, so there is a real held file when the
        // quit comes.
        settings.scanDelayMs = 600000;
        if (!c.ownFolder) settings.tempDirectory = parent.Path();
        MailServer server({kCleanMessage});
        InProcessHost dodarar(server.Port(), settings,
                              [&](host::ProgramOptions& o) { o.privateFolderParent = parent.Path(); });
        ASSERT_TRUE(dodarar.started) << c.what;
        const std::string folder = dodarar.program->Services().TempDirectory();

        platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
        ASSERT_TRUE(client.Valid());
        EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
        ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\n"));
        const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
        while (dodarar.program->Services().Scans() == 0 && platform::MonotonicMs() < deadline) platform::SleepMs(10);
        // Once the scan has begun, dodarar has been told the name of the held file. That matters
        // for the given folder, where it removes just the files it knows from scans.
        ASSERT_EQ(dodarar.program->Services().Scans(), 1) << c.what;

        // Not yet named by a scan: the module's next file, say.
        const std::string planted = folder + "tpx7777.tmp";
        Plant(planted);
        std::vector<std::string> before;
        ASSERT_TRUE(platform::ListFiles(folder.c_str(), &before));
        int held = 0;
        // Adds 1 for each message file name. Counting by name leaves out the lock file, which may
        // stand in dodarar's own folder.
        for (const std::string& name : before) held += host::IsMessageFileName(name);
        EXPECT_EQ(held, 2) << c.what;

        // In its own folder all message files go, the planted one too, which makes 2. In a given
        // folder the planted file was never named by a scan and stays, which makes 1.
        EXPECT_EQ(dodarar.program->RemoveHeldFiles(), c.removed) << c.what;
        std::vector<std::string> after;
        ASSERT_TRUE(platform::ListFiles(folder.c_str(), &after));
        int left = 0;
        for (const std::string& name : after) left += host::IsMessageFileName(name);
        EXPECT_EQ(left, 2 - c.removed) << c.what;
        EXPECT_EQ(Exists(planted), !c.ownFolder) << c.what;
        // A normal stop must still work after the held file was taken away under the running scan.
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    }
}

// ---- What the user sees.

TEST_F(DodararInProcess, EachConnectionEndsWithALineAndTheProgramWithASummary)
{
    TempFolder temp;
    host::HostSettings settings;
    settings.tempDirectory = temp.Path();
    MailServer server({kCleanMessage, InfectedMessage()});
    InProcessHost dodarar(server.Port(), settings);
    ASSERT_TRUE(dodarar.started);

    platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    // The scripted server reads one line at a time.
    for (const char* command : {"USER alice.secretary\r\n", "PASS Hunter2-Secret\r\n"}) {
        ASSERT_TRUE(SendAll(client.Get(), command));
        EXPECT_EQ(ReadExactly(client.Get(), 14, kLongMs), "-ERR unknown\r\n");
    }
    int comments = 0;
    for (const char* command : {"RETR 1\r\n", "RETR 2\r\n"}) {
        ASSERT_TRUE(SendAll(client.Get(), command));
        EXPECT_FALSE(ReadRetrAnswer(client.Get(), &comments).empty());
    }
    ASSERT_TRUE(SendAll(client.Get(), "QUIT\r\n"));
    EXPECT_EQ(ReadExactly(client.Get(), 9, kLongMs), "+OK bye\r\n");
    EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
    // Waits for the closing line before the stop. If the stop came first, it could break the
    // connection off, and the line would give another reason for its end.
    EXPECT_TRUE(dodarar.lines.WaitFor("dodarar: connection 1 from ", kLongMs));
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);

    // The sum of both messages before stuffing, so the log must count the messages as they were
    // held and not as they went over the wire.
    const std::string bytes = std::to_string(kCleanMessage.size() + InfectedMessage().size());
    const std::string line = dodarar.lines.LineWith("dodarar: connection 1 from 127.0.0.1:");
    ASSERT_FALSE(line.empty()) << dodarar.lines.All();
    EXPECT_NE(line.find(" to 127.0.0.1:" + std::to_string(server.Port()) + " ended (the client or the server closed): 2 message(s) of " + bytes +
                        " bytes scanned, 1 detection(s), 0 scan error(s), "),
              std::string::npos)
        << line;
    // The duration cannot be known, so only the unit at the end of the line is checked.
    EXPECT_EQ(line.substr(line.size() - 3), " ms") << line;
    EXPECT_TRUE(dodarar.lines.Contains("stopped after 1 connection(s) (0 refused), 2 message(s) of " + bytes +
                                       " bytes scanned, 1 detection(s), 0 scan error(s)"))
        << dodarar.lines.All();
    EXPECT_EQ(dodarar.program->MessagesScanned(), 2);
    EXPECT_EQ(dodarar.program->ScanErrors(), 0);
    const std::string all = dodarar.lines.All();
    // No part of the login may appear in any log line, neither the commands nor the values sent
    // with them.
    for (const char* secret : {"alice", "Hunter2", "USER", "PASS"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    }
}

// ---- What dodarar says of each connection and each message.

TEST_F(DodararInProcess, StartSaysWhichScannerAndWhetherClamdAnswersPing)
{
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.Port();
    }
    // A clamd stand-in for one PING.
    Listener pong;
    // Accepts once, which fits the one case in the table that uses this port. If nobody comes, the
    // accept runs into its time-out and the thread still ends.
    std::thread pongThread([&pong] {
        platform::ScopedSocket connection = pong.Accept(kLongMs);
        if (!connection.Valid()) return;
        // The NUL that ends clamd's command is added as a character, because a string made from a
        // literal stops at the first NUL and would lose it.
        if (testing_support::ReadUntil(connection.Get(), std::string(1, '\0'), kLongMs) == std::string("zPING") + '\0')
            SendAll(connection.Get(), std::string("PONG") + '\0');
    });
    struct Case {
        const char* what;
        host::ScanEngine engine;
        int clamdPort;
        const char* said;
    } cases[] = {
        {"built-in", host::ScanEngine::BuiltIn, 0, "dodarar: scanner: built-in ("},
        {"clamd that answers", host::ScanEngine::Clamd, pong.Port(), ", which answered PING"},
        {"clamd that is not there", host::ScanEngine::Clamd, closedPort,
         " does not answer PING (cannot connect (error "},
    };
    for (const Case& c : cases) {
        host::HostSettings settings;
        settings.scanner.engine = c.engine;
        settings.scanner.clamd.host = "127.0.0.1";
        settings.scanner.clamd.port = c.clamdPort;
        InProcessHost dodarar(9, settings);
        ASSERT_TRUE(dodarar.started) << c.what;
        // Exactly one line must name the scanner, whatever the outcome of PING. A clamd that does
        // not answer is reported, but the start still succeeds.
        EXPECT_EQ(dodarar.lines.CountWith("dodarar: scanner: "), 1) << c.what << "\n" << dodarar.lines.All();
        EXPECT_TRUE(dodarar.lines.Contains(c.said)) << c.what << "\n" << dodarar.lines.All();
        if (c.engine == host::ScanEngine::Clamd) {
            EXPECT_TRUE(dodarar.lines.Contains("scanner: clamd at 127.0.0.1:" + std::to_string(c.clamdPort)))
                << dodarar.lines.All();
        }
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    }
    pongThread.join();
}

TEST_F(DodararInProcess, ScanLinesNameEachMessageByItsMessageIdAlone)
{
    // The three messages have an ordinary id, an id with control characters and a byte above 127,
    // and no id in the header but one in the body. The last must count as having none.
    const std::string plain = "Message-ID: <m1.20270101@example.org>\r\nSubject: quarterly figures\r\n\r\nhello\r\n";
    const std::string hostile = "Subject: look\r\nMessage-ID: <\x1b]0;owned\x07\xff@evil.example>\r\n\r\nhi\r\n";
    const std::string without = "From: a@example.org\r\nSubject: no id\r\n\r\nMessage-ID: <body@x>\r\n";
    TempFolder temp;
    host::HostSettings settings;
    settings.tempDirectory = temp.Path();
    MailServer server({plain, hostile, without});
    InProcessHost dodarar(server.Port(), settings);
    ASSERT_TRUE(dodarar.started);
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    int comments = 0;
    for (const char* command : {"RETR 1\r\n", "RETR 2\r\n", "RETR 3\r\n"}) {
        ASSERT_TRUE(SendAll(client.Get(), command));
        EXPECT_FALSE(ReadRetrAnswer(client.Get(), &comments).empty());
    }
    ASSERT_TRUE(SendAll(client.Get(), "QUIT\r\n"));
    EXPECT_EQ(ReadExactly(client.Get(), 9, kLongMs), "+OK bye\r\n");
    EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);

    const std::string all = dodarar.lines.All();
    EXPECT_TRUE(dodarar.lines.Contains("dodarar: scan <m1.20270101@example.org>: " + std::to_string(plain.size()) +
                                       " bytes, clean, built-in, "))
        << all;
    // The control bytes appear as backslash, x and two hex digits. Written raw, they would reach
    // the terminal of whoever reads the log and could change it.
    EXPECT_TRUE(dodarar.lines.Contains("dodarar: scan <\\x1b]0;owned\\x07\\xff@evil.example>: " +
                                       std::to_string(hostile.size()) + " bytes, clean, built-in, "))
        << all;
    EXPECT_TRUE(dodarar.lines.Contains("dodarar: scan (no Message-ID): " + std::to_string(without.size()) +
                                       " bytes, clean, built-in, "))
        << all;
    EXPECT_EQ(dodarar.lines.CountWith("dodarar: scan "), 3) << all;
    // Nothing else of the mail may show: no file name of a held message, no subject, no id from a
    // body, and neither of the two control bytes in raw form.
    for (const char* never : {"tpx", "quarterly", "body@x", "\x1b", "\x07"}) {
        EXPECT_EQ(all.find(never), std::string::npos) << "'" << never << "' in\n" << all;
    }
}

// A client whose first bytes are a TLS ClientHello is closed before the
// module sees it, and nothing of it reaches the server; one that speaks
// POP3 before the greeting is relayed as always.
TEST_F(DodararInProcess, ATlsClientOnThePlainListenerIsNamedAndClosed)
{
    using namespace std::string_literals;
    // The lengths in the headers agree with the data: 0xf0 is 240, the two version bytes and 238
    // random ones, and 0xf4 is 244, which adds the handshake's four-byte header. The s suffix
    // keeps the zero bytes that a plain literal would be cut at.
    std::string hello = "\x16\x03\x01\x00\xf4\x01\x00\x00\xf0\x03\x03"s + testing_support::RandomBytes(238, 3);
    struct Case {
        const char* what;
        std::string first;
        bool tls;
    } cases[] = {
        {"a TLS 1.2 ClientHello", hello, true},
        {"a record header alone", "\x16\x03\x03"s, true},
        {"NOOP before the greeting", "NOOP\r\n", false},
    };
    for (const Case& c : cases) {
        Listener server;
        InProcessHost dodarar(server.Port());
        ASSERT_TRUE(dodarar.started) << c.what;
        platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
        ASSERT_TRUE(client.Valid()) << c.what;
        // Sent right after the connect, before any greeting. POP3 servers speak first, so this is
        // the moment at which a TLS client gives itself away.
        ASSERT_TRUE(SendAll(client.Get(), c.first)) << c.what;
        // The server keeps its greeting until the client's bytes have been
        // looked at: it greets only once they arrived (or never, for TLS).
        platform::ScopedSocket upstream = server.Accept(kLongMs);
        // The server sees a connection in all three cases, because dodarar connects to it before
        // it has judged the client's first bytes.
        ASSERT_TRUE(upstream.Valid()) << c.what;
        if (c.tls) {
            bool closed = false;
            // Both ends must close without a single byte: the client gets no POP3 text, and the
            // server gets nothing of the handshake.
            EXPECT_EQ(testing_support::ReadUntilClosed(client.Get(), kLongMs, &closed), "") << c.what;
            EXPECT_TRUE(closed) << c.what;
            EXPECT_EQ(testing_support::ReadUntilClosed(upstream.Get(), kLongMs, &closed), "") << c.what;
            EXPECT_TRUE(closed) << c.what;
        } else {
            // The early command must not be lost while dodarar looks at it; it has to arrive at
            // the server complete.
            EXPECT_EQ(ReadExactly(upstream.Get(), c.first.size(), kLongMs), c.first) << c.what;
            ASSERT_TRUE(SendAll(upstream.Get(), "+OK ready\r\n+OK\r\n"));
            EXPECT_EQ(ReadExactly(client.Get(), 16, kLongMs), "+OK ready\r\n+OK\r\n") << c.what;
            // The client leaves, and the relay has to pass the close on to the server's side.
            // Waiting for the closing line then makes sure that the stop below is not taken for
            // the reason.
            client.Reset();
            EXPECT_TRUE(WaitForClose(upstream.Get(), kLongMs)) << c.what;
            upstream.Reset();
            EXPECT_TRUE(dodarar.lines.WaitFor("dodarar: connection 1 from ", kLongMs)) << c.what;
        }
        EXPECT_EQ(dodarar.Stop(), host::kExitOk) << c.what;
        const std::string line = dodarar.lines.LineWith("dodarar: connection 1 from ");
        const bool named = line.find(" ended (the client spoke TLS to this plain POP3 listener; set it to POP3 "
                                     "without encryption): 0 message(s)") != std::string::npos;
        // Compared with the case's flag, so the TLS text must be there for a TLS client and must
        // be absent for one that speaks POP3.
        EXPECT_EQ(named, c.tls) << c.what << ": " << line;
        EXPECT_EQ(dodarar.program->Services().ScanContextsCreated(), c.tls ? 0 : 1) << c.what;
        if (!c.tls) {
            EXPECT_NE(line.find(" ended (the client or the server closed): "), std::string::npos) << line;
        }
    }
}

// A stop while dodarar still waits for the server's greeting ends that wait
// at once: the module never gets the connection.
TEST_F(DodararInProcess, AStopBeforeTheGreetingEndsTheConnectionsOwnWait)
{
    // A bare listener is used and not MailServer, which would greet at once and end the wait this
    // test is about.
    Listener server;
    InProcessHost dodarar(server.Port());
    ASSERT_TRUE(dodarar.started);
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
    ASSERT_TRUE(client.Valid());
    platform::ScopedSocket upstream = server.Accept(kLongMs); // and no greeting
    ASSERT_TRUE(upstream.Valid());
    // Without a greeting there is no traffic that could wake the connection, so the stop itself
    // has to end the wait on both sockets.
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
    EXPECT_TRUE(WaitForClose(upstream.Get(), kLongMs));
    EXPECT_EQ(dodarar.program->Services().ScanContextsCreated(), 0) << "the module had it";
    EXPECT_NE(dodarar.lines.LineWith("dodarar: connection 1 from ").find(" ended (broken off: dodarar is stopping): "),
              std::string::npos)
        << dodarar.lines.All();
}

TEST_F(DodararInProcess, AHoldTheModuleCannotMakeIsADropNamedWithTheErrorReport)
{
    TempFolder parent;
    MailServer server({kCleanMessage});
    InProcessHost dodarar(server.Port(), {}, [&](host::ProgramOptions& o) { o.privateFolderParent = parent.Path(); });
    ASSERT_TRUE(dodarar.started);
    // Something that is no folder where dodarar holds mail: the module is
    // told no folder, fails the hold with -8 and drops the connection.
    std::string folder = dodarar.program->Services().TempDirectory();
    // Takes off the separator at the end, so the same path can name a file once the folder is
    // gone.
    folder.pop_back();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (std::filesystem::exists(folder)) {
        // Windows keeps a folder while dodarar holds its lock file open.
        // The server still waits for its one client.
        platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
        EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
        client.Reset();
        // Ends the server's one expected session before the skip. Without this connection
        // MailServer's destructor would wait for its time-out and report a failure.
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        GTEST_SKIP() << "the system keeps " << folder << " while dodarar's lock in it is open";
    }
    // A file now stands where the folder was, so making a held file inside it must fail.
    Plant(folder);

    platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\n"));
    bool closed = false;
    // The message cannot be held, so no part of the session can end normally; the read runs to the
    // close, and the text must not hold a termination line.
    const std::string got = testing_support::ReadUntilClosed(client.Get(), kLongMs, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("\r\n.\r\n"), std::string::npos) << "a dropped message has no end: " << got;
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);

    const std::string meaning = "-8: the held message's file could not be made, written or removed";
    EXPECT_TRUE(dodarar.lines.Contains("dodarar: error report from the module: protocol 1, " + meaning))
        << dodarar.lines.All();
    EXPECT_NE(dodarar.lines.LineWith("dodarar: connection 1 from ")
                  .find(" ended (dropped by the module: after error report " + meaning + "): 0 message(s)"),
              std::string::npos)
        << dodarar.lines.All();
    std::filesystem::remove(folder, ignored);
}

TEST_F(DodararInProcess, AScanWithoutAVerdictIsADropNamedAsSuch)
{
    // A port that nobody listens on stands for a clamd that has gone, so each scan ends without a
    // verdict.
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.Port();
    }
    struct Case {
        host::ScanErrorAction onError;
        const char* end;
    } cases[] = {
        {host::ScanErrorAction::Drop, " ended (dropped by the module: a scan withheld the message, which stays on the server): 1 message(s)"},
        {host::ScanErrorAction::Pass, " ended (the client or the server closed): 1 message(s)"},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        host::HostSettings settings;
        settings.tempDirectory = temp.Path();
        settings.scanner.engine = host::ScanEngine::Clamd;
        settings.scanner.clamd.host = "127.0.0.1";
        settings.scanner.clamd.port = closedPort;
        settings.scanner.onError = c.onError;
        MailServer server({kCleanMessage});
        InProcessHost dodarar(server.Port(), settings);
        ASSERT_TRUE(dodarar.started);
        platform::ScopedSocket client = ConnectTo(LoopbackAddress(dodarar.Port()));
        ASSERT_TRUE(client.Valid());
        EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
        ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\n"));
        // Only with Pass is there an answer to read and a session to quit. With Drop the close
        // comes by itself, so the wait below fits both cases.
        if (c.onError == host::ScanErrorAction::Pass) {
            int comments = 0;
            EXPECT_FALSE(ReadRetrAnswer(client.Get(), &comments).empty());
            ASSERT_TRUE(SendAll(client.Get(), "QUIT\r\n"));
            EXPECT_EQ(ReadExactly(client.Get(), 9, kLongMs), "+OK bye\r\n");
        }
        EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
        EXPECT_TRUE(dodarar.lines.WaitFor("dodarar: connection 1 from ", kLongMs));
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        EXPECT_NE(dodarar.lines.LineWith("dodarar: connection 1 from ").find(c.end), std::string::npos)
            << dodarar.lines.All();
    }
}

// ---- The accept loop under load.

// Accepts every connection, greets it and keeps it open until it goes.
class GreetingServer {
public:
    // The listener gets a long queue, so that many connects from dodarar can wait while this one
    // thread accepts and greets them in turn.
    explicit GreetingServer(int expected) : m_listener(1024), m_expected(expected)
    {
        m_thread = std::thread([this] {
            for (int i = 0; i < m_expected; ++i) {
                platform::ScopedSocket connection = m_listener.Accept(kLongMs);
                // Gives up at the first failure, so that the join in the destructor waits for one
                // time-out at most and not for one per missing client.
                if (!connection.Valid()) return;
                if (!SendAll(connection.Get(), kGreeting)) return;
                m_open.push_back(std::move(connection));
            }
        });
    }
    // The thread alone touches the list of open connections until it is joined. They close when
    // the list is destroyed after that, and so stay open through the whole test.
    ~GreetingServer() { m_thread.join(); }
    int Port() const { return m_listener.Port(); }

    static constexpr const char* kGreeting = "+OK greeting server ready\r\n";

private:
    Listener m_listener;
    int m_expected;
    std::vector<platform::ScopedSocket> m_open;
    std::thread m_thread;
};

// Opens all clients before it reads from any, so that they wait in dodarar's listen queue
// together, and then expects each to be greeted and none refused.
TEST_F(DodararInProcess, EveryClientOfABurstIsGreeted)
{
    constexpr int kClients = VEDA_BURST_CLIENTS;
    GreetingServer server(kClients);
    // Every client of the burst comes from the loopback address.
    InProcessHost dodarar(server.Port(), {}, [](host::ProgramOptions& options) { options.maxPerClient = 0; });
    ASSERT_TRUE(dodarar.started);
    EXPECT_GE(dodarar.program->Backlog(), 128);

    // All connects in flight at once, as when many mail clients start together.
    const platform::SocketAddress address = LoopbackAddress(dodarar.Port());
    std::vector<platform::ScopedSocket> clients;
    const std::uint64_t started = platform::MonotonicMs();
    for (int i = 0; i < kClients; ++i) {
        platform::ScopedSocket s(platform::SocketCreate(platform::SocketAddressFamily(address.Get())));
        ASSERT_TRUE(s.Valid()) << "client " << i << ": error " << platform::SocketLastError();
        // Connects must not block here: otherwise each client would wait for the one before it and
        // there would be no burst.
        ASSERT_EQ(platform::SocketSetBlocking(s.Get(), false), 0);
        // On the loopback address a connect may be finished at once or be reported as under way.
        // Any other error means that the client could not be added to the burst.
        if (platform::SocketConnect(s.Get(), address.Get(), address.length) != 0) {
            ASSERT_TRUE(platform::SocketConnectInProgress(platform::SocketLastError())) << "client " << i;
        }
        clients.push_back(std::move(s));
    }
    const std::string greeting = GreetingServer::kGreeting;
    int greeted = 0;
    for (int i = 0; i < kClients; ++i) {
        int error = -1;
        // The wait gives 1 when the connect has ended and puts its result into error, so both are
        // checked. A failed client is left out of the count, and the comparison after the loop
        // reports how many are missing.
        if (platform::SocketWaitConnect(clients[i].Get(), kLongMs, &error) != 1 || error != 0) continue;
        // The socket is set back to blocking before the timed read, as for the clients of the
        // other tests.
        ASSERT_EQ(platform::SocketSetBlocking(clients[i].Get(), true), 0);
        // Adds 1 for each greeting that arrived complete and unchanged.
        greeted += ReadExactly(clients[i].Get(), greeting.size(), kLongMs) == greeting;
    }
    const std::uint64_t elapsed = platform::MonotonicMs() - started;
    EXPECT_EQ(greeted, kClients) << dodarar.lines.All();
    std::printf("%d clients in one burst: %d greeted in %llu ms\n", kClients, greeted,
                static_cast<unsigned long long>(elapsed));
    // All clients close before the stop, and the totals are read after it.
    clients.clear();
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->ConnectionsAccepted(), kClients);
    EXPECT_EQ(dodarar.program->ConnectionsRefused(), 0);
}

// When accept finds no descriptor left, the waiting client hears "-ERR" and
// the loop pauses instead of spinning; once descriptors are back, clients are
// served again.
TEST_F(DodararInProcess, WithoutDescriptorsClientsHearWhyAndTheLoopDoesNotSpin)
{
    // The limit applies to the whole process, and dodarar runs inside it. The old value is kept so
    // that it can be set back before the later checks.
    const unsigned long saved = platform::OpenFileLimit();
    if (saved == 0) GTEST_SKIP() << "no descriptor limit on this system";
    Listener server;
    InProcessHost dodarar(server.Port());
    ASSERT_TRUE(dodarar.started);
    const platform::SocketAddress address = LoopbackAddress(dodarar.Port());
    constexpr int kRefused = 4;
    // Made while there is room: connecting needs no new descriptor.
    std::vector<platform::ScopedSocket> clients;
    for (int i = 0; i < kRefused; ++i) {
        clients.emplace_back(platform::SocketCreate(platform::SocketAddressFamily(address.Get())));
        ASSERT_TRUE(clients.back().Valid());
    }

    const std::uint64_t wallStart = platform::MonotonicMs();
    const std::uint64_t cpuStart = platform::ProcessCpuMs();
    ASSERT_TRUE(platform::SetOpenFileLimit(256));
    std::vector<platform::ScopedSocket> fillers;
    // Takes each descriptor that is left, until the system refuses one. From then on dodarar's
    // accept has none either.
    for (;;) {
        platform::ScopedSocket s(platform::SocketCreate(platform::SocketAddressFamily(address.Get())));
        if (!s.Valid()) break;
        fillers.push_back(std::move(s));
    }
    std::vector<std::string> heard;
    for (platform::ScopedSocket& client : clients) {
        // The system completes a connect from the listen queue, before the program accepts it, so
        // it succeeds even now.
        EXPECT_EQ(platform::SocketConnect(client.Get(), address.Get(), address.length), 0);
        bool closed = false;
        heard.push_back(testing_support::ReadUntilClosed(client.Get(), kLongMs, &closed));
        EXPECT_TRUE(closed);
        platform::SleepMs(300); // the shortage lasts: time the loop could spin in
    }
    const std::uint64_t wall = platform::MonotonicMs() - wallStart;
    const std::uint64_t cpu = platform::ProcessCpuMs() - cpuStart;
    // Both measurements are taken before the descriptors come back, so they cover the time of the
    // shortage. The fillers go first, then the old limit returns.
    fillers.clear();
    ASSERT_TRUE(platform::SetOpenFileLimit(saved));

    for (const std::string& answer : heard) EXPECT_EQ(answer, host::kRefusalBusy);
    // A spinning loop would use a whole core for the whole time.
    EXPECT_LT(cpu * 2, wall) << cpu << " ms of CPU in " << wall << " ms";
    const int reports = dodarar.lines.CountWith("no descriptor left to accept a client");
    EXPECT_GE(reports, 1) << dodarar.lines.All();
    // In 1250 ms, for example, 1250 / 1000 + 1 allows two lines. Four clients met the shortage, so
    // one line per failed accept would soon break the bound.
    EXPECT_LE(static_cast<std::uint64_t>(reports), wall / 1000 + 1) << "at most one line a second";
    EXPECT_EQ(dodarar.program->ConnectionsRefused(), kRefused);

    // Served again once descriptors are back.
    platform::ScopedSocket client = ConnectTo(address);
    ASSERT_TRUE(client.Valid());
    platform::ScopedSocket upstream = server.Accept(kLongMs);
    ASSERT_TRUE(upstream.Valid());
    ASSERT_TRUE(SendAll(upstream.Get(), "+OK back\r\n"));
    EXPECT_EQ(ReadExactly(client.Get(), 10, kLongMs), "+OK back\r\n");
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
}

// ---- Fair limits: per client, per program, idle sessions, held bytes.

// A client connected through dodarar that has the scripted server's greeting.
platform::ScopedSocket GreetedClient(int port)
{
    // The checks are EXPECT and not ASSERT, because an ASSERT needs a function that returns
    // nothing. After a failure the caller gets a socket that may be invalid, and its own checks
    // report that.
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(port));
    EXPECT_TRUE(client.Valid());
    if (client.Valid()) {
        EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    }
    return client;
}

// What a refused client hears before the close.
std::string Refusal(int port)
{
    // A served client would stay open, so reading to the close also proves that this one was not
    // served.
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(port));
    EXPECT_TRUE(client.Valid());
    bool closed = false;
    const std::string heard = testing_support::ReadUntilClosed(client.Get(), kLongMs, &closed);
    EXPECT_TRUE(closed);
    return heard;
}

// Waits for the close and not just for the goodbye, so the session is over on the wire. dodarar's
// own count of running connections may still fall a little later.
void QuitClient(SOCKET client)
{
    ASSERT_TRUE(SendAll(client, "QUIT\r\n"));
    EXPECT_EQ(ReadExactly(client, 9, kLongMs), "+OK bye\r\n");
    EXPECT_TRUE(WaitForClose(client, kLongMs));
}

bool WaitUntil(const std::function<bool()>& condition)
{
    // The condition is tried before the clock is looked at, so one that already holds returns at
    // once, and one that becomes true in the last pause is still seen.
    const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
    while (!condition()) {
        if (platform::MonotonicMs() >= deadline) return false;
        platform::SleepMs(10);
    }
    return true;
}

// Whether this system counts a connection's bytes (Wine does not).
bool SystemCountsBytes()
{
    // Tried on a connected pair made for this question alone. The idle tests branch on the result,
    // because dodarar can judge a quiet session only where the system counts.
    testing_support::SocketPair pair = testing_support::MakeSocketPair();
    std::uint64_t bytes = 0;
    return platform::SocketByteCount(pair.farEnd.Get(), &bytes);
}

TEST_F(DodararInProcess, TheConnectionPastAClientsCapIsRefusedAndSaidOncePerBurst)
{
    // Three sessions are expected: the two that fill the cap and the one that comes when a place
    // is free again. The refused clients must not reach the server, or they would use up its
    // accepts.
    MailServer server({kCleanMessage}, 3);
    InProcessHost dodarar(server.Port(), {}, [](host::ProgramOptions& options) { options.maxPerClient = 2; });
    ASSERT_TRUE(dodarar.started);
    std::vector<platform::ScopedSocket> served;
    for (int i = 0; i < 2; ++i) served.push_back(GreetedClient(dodarar.Port()));

    constexpr int kRefused = 6;
    // Each of the six is refused and told why, but the log gets one line for all of them, so a
    // client that keeps trying cannot fill it.
    for (int i = 0; i < kRefused; ++i) EXPECT_EQ(Refusal(dodarar.Port()), host::kRefusalPerClient) << i;
    EXPECT_EQ(dodarar.program->ConnectionsRefused(), kRefused);
    EXPECT_EQ(dodarar.program->ConnectionsRunning(), 2);
    EXPECT_EQ(dodarar.lines.CountWith("(--max-per-client)"), 1) << "one line for the burst\n" << dodarar.lines.All();
    EXPECT_TRUE(dodarar.lines.Contains("from 127.0.0.1:"));
    EXPECT_TRUE(dodarar.lines.Contains(" refused: 2 connections from 127.0.0.1 are open (--max-per-client)"))
        << dodarar.lines.All();

    // Once one of the two has gone, its place is the client's again.
    QuitClient(served[0].Get());
    // The client can see the close a moment before dodarar has counted the connection out, so the
    // test waits before it claims the free place.
    ASSERT_TRUE(WaitUntil([&] { return dodarar.program->ConnectionsRunning() == 1; }));
    platform::ScopedSocket again = GreetedClient(dodarar.Port());
    QuitClient(again.Get());
    QuitClient(served[1].Get());
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->ConnectionsRefused(), kRefused);
    EXPECT_EQ(server.Quits(), 3);
}

// The cap that the descriptor limit sets on Linux holds where the system
// sets none (Windows) too, and --max-connections lowers it on both.
TEST_F(DodararInProcess, TheConnectionCapHoldsOnEverySystem)
{
    {
        Listener unused;
        InProcessHost dodarar(unused.Port());
        ASSERT_TRUE(dodarar.started);
        // The expected cap depends on the system: a fixed number where there is no limit, a share
        // of the descriptors where there is one.
        const unsigned long limit = platform::OpenFileLimit();
        if (limit == 0) {
            EXPECT_EQ(dodarar.program->ConnectionCapacity(), host::kConnectionsWithoutLimit);
            EXPECT_TRUE(dodarar.lines.Contains("serving at most 1024 connections at once")) << dodarar.lines.All();
        } else {
            // Three descriptors a connection: the sockets and the idle watch,
            // and a sixteenth of the limit kept for held message files.
            EXPECT_EQ(dodarar.program->ConnectionCapacity(), (limit - 32 - limit / 16) / 3);
        }
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    }
    MailServer server({kCleanMessage}, 2);
    InProcessHost dodarar(server.Port(), {}, [](host::ProgramOptions& options) { options.maxConnections = 2; });
    ASSERT_TRUE(dodarar.started);
    EXPECT_EQ(dodarar.program->ConnectionCapacity(), 2u);
    EXPECT_TRUE(dodarar.lines.Contains("serving at most 2 connections at once (--max-connections)"));
    platform::ScopedSocket first = GreetedClient(dodarar.Port());
    platform::ScopedSocket second = GreetedClient(dodarar.Port());
    // The third client gets the general busy answer and not the one for the cap per client, since
    // it is the program that is full.
    EXPECT_EQ(Refusal(dodarar.Port()), host::kRefusalBusy);
    EXPECT_TRUE(dodarar.lines.Contains("refused: 2 connections are open")) << dodarar.lines.All();
    QuitClient(first.Get());
    QuitClient(second.Get());
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->ConnectionsRefused(), 1);
}

TEST_F(DodararInProcess, ASilentSessionIsClosedAndABusyOneIsNot)
{
    constexpr std::uint32_t kIdleMs = 1500;
    MailServer server({kCleanMessage}, 2);
    InProcessHost dodarar(server.Port(), {}, [](host::ProgramOptions& options) { options.idleTimeoutMs = kIdleMs; });
    ASSERT_TRUE(dodarar.started);
    // Before the connect: the silent one's greeting is its last byte, and the time-out counts from there.
    const std::uint64_t started = platform::MonotonicMs();
    // Connected first, so it is connection 1 in the log, which the check at the end depends on.
    platform::ScopedSocket silent = GreetedClient(dodarar.Port());
    platform::ScopedSocket busy = GreetedClient(dodarar.Port());

    if (!SystemCountsBytes()) {
        // Without the system's count dodarar cannot tell a quiet session: it says so and closes none.
        EXPECT_TRUE(dodarar.lines.Contains("no idle time-out (--idle-timeout)")) << dodarar.lines.All();
        // Waits three time-outs, 4500 ms, to be sure that nothing closes a session that cannot be
        // measured.
        EXPECT_TRUE(testing_support::StaysQuiet(silent.Get(), 3 * kIdleMs));
        EXPECT_EQ(dodarar.program->IdleConnectionsClosed(), 0);
        QuitClient(silent.Get());
        QuitClient(busy.Get());
        EXPECT_EQ(dodarar.Stop(), host::kExitOk);
        return;
    }
    // The busy one sends a command every 100 ms for three time-outs.
    std::atomic<int> answered{0};
    // Runs beside the main thread, which waits for the silent session's close in the meantime. The
    // busy socket belongs to this thread until the join, and then to the main thread again.
    std::thread talker([&] {
        while (platform::MonotonicMs() - started < 3 * kIdleMs) {
            if (!SendAll(busy.Get(), "NOOP\r\n") || ReadExactly(busy.Get(), 5, kLongMs) != "+OK\r\n") return;
            answered.fetch_add(1);
            platform::SleepMs(100);
        }
    });
    EXPECT_TRUE(WaitForClose(silent.Get(), kLongMs));
    const std::uint64_t closedAfter = platform::MonotonicMs() - started;
    talker.join();
    // The clock started before the silent client connected, so the measured time is a little
    // longer than its silence. A value below 1500 ms would therefore mean a close that came too
    // early.
    EXPECT_GE(closedAfter, kIdleMs) << "closed before its time";
    // At one command every 100 ms, up to about 45 fit into the 4500 ms. Five is enough to show
    // that the session was served, also on a slow machine.
    EXPECT_GE(answered.load(), 5) << "the busy session stopped being served";
    QuitClient(busy.Get());
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->IdleConnectionsClosed(), 1);
    EXPECT_EQ(dodarar.lines.CountWith("(--idle-timeout)"), 1) << dodarar.lines.All();
    const std::string line = dodarar.lines.LineWith("(--idle-timeout)");
    EXPECT_NE(line.find("connection 1 from 127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(" closed: idle for "), std::string::npos) << line;
    // The one QUIT is the busy client's. dodarar closes the silent session without sending a QUIT
    // of its own to the server.
    EXPECT_EQ(server.Quits(), 1) << "the server saw no QUIT of the silent one: its mail stays";
}

// A scan takes longer than the time-out, and no keep-alive line passes
// meanwhile: the session waits for dodarar, not for its client.
TEST_F(DodararInProcess, AScanLongerThanTheIdleTimeoutIsNoIdleness)
{
    // The scan lasts 3200 ms, four time-outs. With the interval at 0 no keep-alive line passes, so
    // no byte moves on the connection in all that time.
    constexpr std::uint32_t kIdleMs = 800;
    TempFolder temp;
    host::HostSettings settings = SettingsIn(temp);
    settings.intervalMs = 0;
    settings.scanDelayMs = 4 * kIdleMs;
    MailServer server({kCleanMessage});
    InProcessHost dodarar(server.Port(), settings,
                          [](host::ProgramOptions& options) { options.idleTimeoutMs = kIdleMs; });
    ASSERT_TRUE(dodarar.started);
    platform::ScopedSocket client = GreetedClient(dodarar.Port());
    ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\n"));
    int comments = -1;
    EXPECT_EQ(ReadRetrAnswer(client.Get(), &comments), RetrAnswer(kCleanMessage));
    EXPECT_EQ(comments, 0);
    // Read right after the delivery, before the session has had time to be quiet for 800 ms of its
    // own.
    EXPECT_EQ(dodarar.program->IdleConnectionsClosed(), 0) << dodarar.lines.All();
    if (SystemCountsBytes()) {
        // Quiet after the scan, it goes as any other.
        EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
        EXPECT_EQ(dodarar.program->IdleConnectionsClosed(), 1);
    } else {
        QuitClient(client.Get());
    }
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(temp.FileCount(), 0u);
}

// Clients that hold messages and never take them must not fill the disk:
// past the cap the next RETR gets no folder, is dropped (-8) and the
// message stays on the server; once the held file is gone there is room.
TEST_F(DodararInProcess, PastTheHeldCapARetrIsDroppedAndTheMessageStaysOnTheServer)
{
    // Lines of 100 bytes are added until the message has at least 1.5 MiB, which is more than the
    // cap of 1 MiB. One held message is thus enough to pass it.
    std::string big = "From: a@example.org\r\nSubject: big\r\n\r\n";
    while (big.size() < 1536 * 1024) big += std::string(98, 'x') + "\r\n";
    TempFolder temp;
    host::HostSettings settings = SettingsIn(temp);
    settings.maxHeldMib = 1;
    settings.scanDelayMs = 4000; // the first client's file stays held meanwhile
    MailServer server({big}, 3);
    InProcessHost dodarar(server.Port(), settings);
    ASSERT_TRUE(dodarar.started);

    platform::ScopedSocket holder = GreetedClient(dodarar.Port());
    ASSERT_TRUE(SendAll(holder.Get(), "RETR 1\r\n"));
    // The whole first message must be counted as held before the second client asks, so that the
    // second one meets a full store.
    ASSERT_TRUE(WaitUntil([&] { return dodarar.program->Services().HeldBytesCounted() >= big.size(); }));

    platform::ScopedSocket dropped = GreetedClient(dodarar.Port());
    ASSERT_TRUE(SendAll(dropped.Get(), "RETR 1\r\n"));
    bool closed = false;
    // The status line has already been passed on when the hold fails, so the client sees "+OK",
    // perhaps a part, and then the close.
    const std::string cut = testing_support::ReadUntilClosed(dropped.Get(), kLongMs, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(cut.compare(0, 4, "+OK "), 0) << cut.substr(0, 40);
    EXPECT_LT(cut.size(), big.size()) << "no message reached the client";
    // Looks at the last five bytes, or at the whole text if it is shorter, because the close
    // without a termination line is what tells the client that the message is not complete.
    EXPECT_NE(cut.substr(cut.size() > 5 ? cut.size() - 5 : 0), "\r\n.\r\n") << "no termination line";
    EXPECT_EQ(dodarar.program->Services().HeldCapBites(), 1);
    EXPECT_EQ(dodarar.program->Services().LastErrorCode(), -8);
    EXPECT_EQ(dodarar.lines.CountWith("(--max-held-mib)"), 1) << dodarar.lines.All();

    int comments = -1;
    // The first message is larger than the cap by itself and is still delivered whole: a hold is
    // judged when it begins, and nothing was held then.
    EXPECT_EQ(ReadRetrAnswer(holder.Get(), &comments), RetrAnswer(big));
    QuitClient(holder.Get());

    // The held file went with its delivery: the cap lets the next one through.
    platform::ScopedSocket later = GreetedClient(dodarar.Port());
    // The same message that was just dropped now goes through, which shows that its place is given
    // back and that it stayed on the server.
    ASSERT_TRUE(SendAll(later.Get(), "RETR 1\r\n"));
    EXPECT_EQ(ReadRetrAnswer(later.Get(), &comments), RetrAnswer(big));
    QuitClient(later.Get());
    EXPECT_EQ(dodarar.Stop(), host::kExitOk);
    EXPECT_EQ(dodarar.program->Services().HeldCapBites(), 1);
    EXPECT_EQ(server.Quits(), 2) << "the dropped client sent no QUIT: the server keeps its mail";
    EXPECT_EQ(temp.FileCount(), 0u);
}

TEST_F(DodararInProcess, ARelativeTempDirIsRefusedAtStart)
{
    // Covers the current folder, a bare name and both dotted forms, so a check for a leading dot
    // alone would not pass.
    for (const char* folder : {".", "held", "./held", "../held"}) {
        Listener unused;
        host::HostSettings settings;
        settings.tempDirectory = folder;
        host::ProgramOptions options;
        options.listenHost = "127.0.0.1";
        options.listenPort = 0;
        options.serverHost = "127.0.0.1";
        options.serverPort = unused.Port();
        options.settings = settings;
        CapturedLines lines;
        host::HostProgram program(options, lines.Sink());
        std::string error;
        EXPECT_FALSE(program.Start(&error)) << folder;
        EXPECT_NE(error.find(std::string("the temporary folder ") + folder + " is a relative path"), std::string::npos)
            << folder << ": " << error;
        // The start must fail before the listener is opened, so there is no port to report.
        EXPECT_EQ(program.ListenPort(), -1) << "nothing listens";
    }
}

// ---- dodarar as a program of its own.

class DodararProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing_support::StartSockets();
        // The executable is expected beside the test program, with the system's suffix.
        m_program = testing_support::ProgramFolder() + "dodarar" + platform::ExecutableSuffix();
        char folder[260] = {};
        ASSERT_TRUE(platform::SystemTempDirectory(folder, sizeof(folder)));
        char name[260] = {};
        // Makes the file that takes the child's output. Each test has its own, so tests that run
        // side by side do not mix their lines.
        ASSERT_TRUE(platform::CreateTempFile(folder, "ddr", name));
        m_output = name;
    }
    void TearDown() override { platform::RemoveFile(m_output.c_str()); }

    std::string Output() const
    {
        // Reads the file anew on each call, also while the child still writes, so the last line
        // may be cut in the middle. Binary mode keeps a CR on Windows. A file that cannot be
        // opened gives an empty text.
        std::string out;
        std::FILE* file = std::fopen(m_output.c_str(), "rb");
        if (!file) return out;
        char chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) out.append(chunk, got);
        std::fclose(file);
        return out;
    }

    // Runs dodarar to its end; -1 if it does not end in time.
    int RunToEnd(const std::vector<std::string>& arguments)
    {
        // -2 means that the program could not be started, -1 that it did not end in time. Both
        // differ from the exit codes the tests expect, so a failed comparison tells which it was.
        platform::ChildProcess child;
        if (!child.Start(m_program, arguments, m_output)) return -2;
        int code = -1;
        return child.Wait(kLongMs, &code) ? code : -1;
    }

    // Waits for the line that names the port the child listens on.
    int WaitForListenPort(platform::ChildProcess& child)
    {
        const std::string marker = "listening on 127.0.0.1:";
        const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
        while (platform::MonotonicMs() < deadline && child.Running()) {
            const std::string out = Output();
            std::size_t at = out.find(marker);
            // Waits for the comma behind the port, because the line may be half written: of
            // "54321," the file could hold just "54", which would be read as another port. stoi
            // stops at the comma by itself.
            if (at != std::string::npos && out.find(',', at) != std::string::npos) {
                return std::stoi(out.substr(at + marker.size()));
            }
            int code = 0;
            // Serves as the pause between two looks, and leaves at once if the child ends, since
            // no line can come any more.
            if (child.Wait(50, &code)) break;
        }
        return -1;
    }

    std::string m_program;
    std::string m_output;
};

TEST_F(DodararProgram, AnswersHelpAndRejectsBadCommandLines)
{
    // The three runs end at different stages: the first prints and leaves, the second fails on the
    // command line, the third gets as far as the module. Each stage has its own exit code.
    EXPECT_EQ(RunToEnd({"--help"}), host::kExitOk);
    EXPECT_NE(Output().find("--listen ADDR:PORT"), std::string::npos) << Output();
    EXPECT_NE(Output().find("--backlog N"), std::string::npos) << Output();

    EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0"}), host::kExitUsage);
    EXPECT_NE(Output().find("--server HOST:PORT is required"), std::string::npos) << Output();

    EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0", "--server", "127.0.0.1:110", "--module", "no-such-module"}),
              host::kExitFailure);
    EXPECT_NE(Output().find("cannot load the module no-such-module"), std::string::npos) << Output();
}

// Others who may write in the folder could replace the held mail, unless
// it is sticky. A start that gets past the folder fails at the module.
TEST_F(DodararProgram, RefusesATempDirOthersMayWriteUnlessSticky)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "folder rights are checked on POSIX only";
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        fs::perms rights;
        const char* says;
    } cases[] = {
        {"open to all", fs::perms::all, "may be written by other users and is not sticky"},
        {"open to the group", fs::perms::owner_all | fs::perms::group_all, "may be written by other users"},
        {"open to all but sticky", fs::perms::all | fs::perms::sticky_bit, "cannot load the module"},
        {"the user's alone", fs::perms::owner_all, "cannot load the module"},
        {"readable by others", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                   fs::perms::group_exec | fs::perms::others_exec,
         "is not this user's alone"},
    };
    // The rights are set on a folder that is otherwise right, so they are the one difference
    // between the rounds. The owner keeps full rights in each, which lets the folder be removed
    // afterwards.
    for (const Case& c : cases) {
        TempFolder folder;
        fs::permissions(folder.Path(), c.rights);
        EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0", "--server", "127.0.0.1:110", "--temp-dir", folder.Path(),
                            "--module", "no-such-module"}),
                  host::kExitFailure)
            << c.what;
        // A message about the module means that the folder was accepted, because the missing
        // module is noticed later. All rounds fail with the same code, so the text decides.
        EXPECT_NE(Output().find(c.says), std::string::npos) << c.what << "\n" << Output();
    }
}

// The quarantine folder is checked as the temporary folder is.
TEST_F(DodararProgram, RefusesAQuarantineFolderNotTheUsersAlone)
{
    namespace fs = std::filesystem;
    const bool posix = platform::PathSeparator() == '/';
    enum class Put { Nothing, File, Open, Own, Foreign };
    struct Case {
        const char* what;
        Put put;
        const char* says;
    } cases[] = {
        {"missing", Put::Nothing, "does not exist or is no folder"},
        {"a file", Put::File, "does not exist or is no folder"},
        {"open to all", Put::Open, "may be written by other users and is not sticky"},
        {"another user's", Put::Foreign, "is not this user's alone"},
        {"the user's alone", Put::Own, "keeping infected messages in "},
    };
    for (const Case& c : cases) {
        if (c.put == Put::Open && !posix) continue;
        TempFolder parent;
        // The temporary folder is good in each round, so an error can come from the quarantine
        // folder or from the missing module, and from nothing else.
        std::string folder = parent.Path() + Separator() + "kept";
        switch (c.put) {
        case Put::Nothing:
            break;
        case Put::File:
            std::ofstream(folder) << "x";
            break;
        case Put::Open:
            ASSERT_TRUE(fs::create_directory(folder));
            fs::permissions(folder, fs::perms::all);
            break;
        case Put::Own:
            ASSERT_TRUE(fs::create_directory(folder));
            fs::permissions(folder, fs::perms::owner_all);
            break;
        case Put::Foreign:
            // Replaces the path inside the parent by one that belongs to another user. It is empty
            // where no such folder can be made, and the round is then left out.
            folder = testing_support::ForeignFolder();
            break;
        }
        if (folder.empty()) continue; // no foreign folder where the tests do not run as root
        EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0", "--server", "127.0.0.1:110", "--temp-dir", parent.Path(),
                            "--quarantine", folder, "--module", "no-such-module"}),
                  host::kExitFailure)
            << c.what;
        EXPECT_NE(Output().find(c.says), std::string::npos) << c.what << "\n" << Output();
        // A good folder is followed by the module's error. Each bad one must be named in the
        // message together with its role, so that it is not mistaken for the temporary folder.
        if (c.put == Put::Own) {
            EXPECT_NE(Output().find("cannot load the module"), std::string::npos) << Output();
        } else {
            EXPECT_NE(Output().find("the quarantine folder " + folder + " "), std::string::npos) << Output();
        }
    }
}

// "." would be accepted and then drop every retrieval: it is refused at once.
TEST_F(DodararProgram, RefusesARelativeTempDirWithAClearMessage)
{
    EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0", "--server", "127.0.0.1:110", "--temp-dir", "."}),
              host::kExitFailure);
    EXPECT_NE(Output().find("dodarar: the temporary folder . is a relative path"), std::string::npos) << Output();
    EXPECT_EQ(Output().find("listening on"), std::string::npos) << Output();
}

// Nor one of another user, on either system.
TEST_F(DodararProgram, RefusesATempDirOfAnotherUser)
{
    const std::string foreign = testing_support::ForeignFolder();
    if (foreign.empty()) GTEST_SKIP() << testing_support::kNoForeignFolder;
    EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0", "--server", "127.0.0.1:110", "--temp-dir", foreign, "--module",
                        "no-such-module"}),
              host::kExitFailure);
    EXPECT_NE(Output().find("is not this user's alone"), std::string::npos) << Output();
    // A refused folder must also be left as it was, without a trial file or a lock.
    EXPECT_TRUE(std::filesystem::is_empty(foreign));
}

TEST_F(DodararProgram, RelaysAndStopsCleanlyOnAStopSignal)
{
    Listener server;
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(m_program,
                            {"--listen", "127.0.0.1:0", "--server", "127.0.0.1:" + std::to_string(server.Port())},
                            m_output));
    // The child picks its own free port, so the test has to learn it from the output before a
    // client can connect.
    const int port = WaitForListenPort(child);
    ASSERT_GT(port, 0) << Output();

    Dialogue d;
    for (int i = 0; i < 500; ++i) {
        d.commands += "UIDL " + std::to_string(i) + "\r\n";
        d.answers += "+OK " + std::to_string(i) + " u" + std::to_string(i) + "\r\n";
    }
    std::thread serverThread([&] { ServeDialogue(server.Accept(kLongMs), d); });
    RunClient(port, d);
    serverThread.join();

    // One connection stays open across the stop.
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(port));
    ASSERT_TRUE(client.Valid());
    platform::ScopedSocket upstream = server.Accept(kLongMs);
    ASSERT_TRUE(upstream.Valid());
    // The greeting has to pass through, so the second connection is fully relayed and not just
    // accepted when the signal comes.
    ASSERT_TRUE(SendAll(upstream.Get(), "+OK hello\r\n"));
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK hello\r\n");

    ASSERT_TRUE(child.SendStopSignal());
    int code = -1;
    ASSERT_TRUE(child.Wait(kLongMs, &code)) << Output();
    EXPECT_EQ(code, host::kExitOk) << Output();
    EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
    EXPECT_TRUE(WaitForClose(upstream.Get(), kLongMs));
    // The two are the finished dialogue and the connection that was open at the stop, so one that
    // is broken off counts too.
    EXPECT_NE(Output().find("stopped after 2 connection(s)"), std::string::npos) << Output();
}

// dodarar ignores the signals of its table with a handler, never with
// SIG_IGN, which a scan command would inherit: the command sees each of
// them as the system's default. The command says so with its verdict
// (exit 0 clean, 1 "infected"): none of them is in its ignored set.
TEST_F(DodararProgram, AScanCommandGetsTheSignalsDefaultsBack)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "POSIX signals";
    TempFolder temp;
    MailServer server({kCleanMessage});
    // SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM.
    const std::string check =
        "sh -c 'ignored=$(sed -n \"s/^SigIgn:[[:space:]]*//p\" /proc/self/status); "
        "[ $(( 0x$ignored & 0x7A07 )) -eq 0 ]' {}";
    // The mask in the command has a bit for each signal in the list, signal n at bit n - 1.
    // SIGHUP, SIGINT and SIGQUIT are 1 to 3 and give 0x7; SIGUSR1 is 10 and gives 0x200; 12 to 15
    // give 0x7800; together that is 0x7A07. The test succeeds when none of these bits is set.
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(m_program,
                            {"--listen", "127.0.0.1:0", "--server", "127.0.0.1:" + std::to_string(server.Port()),
                             "--temp-dir", temp.Path(), "--scan-command", check},
                            m_output));
    const int port = WaitForListenPort(child);
    ASSERT_GT(port, 0) << Output();
    platform::ScopedSocket client = ConnectTo(LoopbackAddress(port));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\nQUIT\r\n"));
    const std::string expected = RetrAnswer(kCleanMessage) + "+OK bye\r\n";
    EXPECT_EQ(ReadExactly(client.Get(), expected.size(), kLongMs), expected) << Output();
    // The word for the scanner shows that the verdict came from the command, so the delivery above
    // really rests on its exit code.
    EXPECT_NE(Output().find("bytes, clean, command"), std::string::npos) << Output();
    ASSERT_TRUE(child.SendSignal(platform::ProcessSignal::Terminate));
    int code = -1;
    ASSERT_TRUE(child.Wait(kLongMs, &code)) << Output();
    EXPECT_EQ(code, host::kExitOk) << Output();
}

// Started as root, dodarar binds a port only root may bind, then runs as
// the user it is told: it holds mail in that user's own folder, which root's
// dodarar refuses. A user it cannot become stops it at start.
TEST_F(DodararProgram, RunsAsTheUserItIsToldOnceTheListenerIsBound)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "users do not switch on Windows";
    const std::string foreign = testing_support::ForeignFolder(); // nobody's, 0700
    if (foreign.empty()) GTEST_SKIP() << testing_support::kNoForeignFolder;

    // An unknown user must end the start with an error. Going on as root would ignore what the
    // command line asked for.
    EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0", "--server", "127.0.0.1:110", "--user", "no-such-user-dodarar"}),
              host::kExitFailure);
    EXPECT_NE(Output().find("cannot run as user no-such-user-dodarar: there is no user named"), std::string::npos)
        << Output();

    int privileged = 0;
    for (int port = 700; port < 1000 && privileged == 0; ++port) {
        // Listening for a moment shows that the port is free and that the test may use it. The
        // probe closes at the end of the round, so the child can bind the same port afterwards.
        platform::ScopedSocket probe(platform::SocketListen(LoopbackAddress(port), 1));
        if (probe.Valid()) privileged = port;
    }
    ASSERT_NE(privileged, 0) << "no free port below 1024";
    MailServer server({kCleanMessage});
    platform::ChildProcess child;
    ASSERT_TRUE(child.Start(m_program,
                            {"--listen", "127.0.0.1:" + std::to_string(privileged), "--server",
                             "127.0.0.1:" + std::to_string(server.Port()), "--temp-dir", foreign, "--user", "nobody"},
                            m_output));
    // The port was given, so the line must name that one. It shows that the port was bound
    // although the program then runs as a user who could not do so.
    ASSERT_EQ(WaitForListenPort(child), privileged) << Output();
    EXPECT_NE(Output().find("running as user nobody (uid 65534, gid 65534)"), std::string::npos) << Output();

    platform::ScopedSocket client = ConnectTo(LoopbackAddress(privileged));
    ASSERT_TRUE(client.Valid());
    EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
    ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\nQUIT\r\n"));
    const std::string expected = RetrAnswer(kCleanMessage) + "+OK bye\r\n";
    EXPECT_EQ(ReadExactly(client.Get(), expected.size(), kLongMs), expected) << Output();
    EXPECT_NE(Output().find("bytes, clean, built-in"), std::string::npos) << Output();

    ASSERT_TRUE(child.SendSignal(platform::ProcessSignal::Terminate));
    int code = -1;
    ASSERT_TRUE(child.Wait(kLongMs, &code)) << Output();
    EXPECT_EQ(code, host::kExitOk) << Output();
    // The folder belongs to the other user, so a held file could be made and removed there only
    // with that user's rights, or with root's.
    EXPECT_TRUE(std::filesystem::is_empty(foreign)) << "held mail left in " << foreign;
}

// A second Ctrl-C (or SIGTERM, or SIGHUP) while the first still waits for
// a connection that does not end (a module that hangs): the held file goes,
// the folder's other files stay, and the program ends at once.
TEST_F(DodararProgram, ASecondStopSignalRemovesTheHeldFilesAndQuits)
{
    struct Case {
        const char* what;
        bool ctrlC; // else the signal
        platform::ProcessSignal signal;
    } cases[] = {
        {"Ctrl-C", true, platform::ProcessSignal::Interrupt},
        {"SIGTERM", false, platform::ProcessSignal::Terminate},
        {"SIGHUP", false, platform::ProcessSignal::Hangup},
    };
    for (const Case& c : cases) {
        // Windows without Wine on Linux has Ctrl-C alone.
        if (!c.ctrlC && !platform::ChildProcess::SignalsCanBeSent()) continue;
        SCOPED_TRACE(c.what);
        TempFolder temp;
        // Has the name of a message file, but no scan ever names it. It must survive the forced
        // quit, since the folder was given by the user.
        const std::string foreign = temp.Path() + Separator() + "tpx7777.tmp";
        Plant(foreign);
        platform::ChildProcess child;
        // dodarar connects to the server; the stuck module then never lets go.
        Listener server;
        ASSERT_TRUE(child.Start(m_program,
                                {"--listen", "127.0.0.1:0", "--server", "127.0.0.1:" + std::to_string(server.Port()),
                                 "--temp-dir", temp.Path(), "--module",
                                 testing_support::ProgramFolder() + VEDA_STUCK_MODULE},
                                m_output));
        const int port = WaitForListenPort(child);
        ASSERT_GT(port, 0) << Output();
        // Hides the difference between the two ways to stop, so that the steps below are the same
        // for all three cases.
        auto stop = [&] { return c.ctrlC ? child.SendStopSignal() : child.SendSignal(c.signal); };

        platform::ScopedSocket client = ConnectTo(LoopbackAddress(port));
        ASSERT_TRUE(client.Valid());
        platform::ScopedSocket upstream = server.Accept(kLongMs);
        ASSERT_TRUE(upstream.Valid()) << Output();
        ASSERT_TRUE(SendAll(upstream.Get(), "+OK ready\r\n"));
        // The stuck module holds its message and has it scanned, then hangs.
        const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
        // Both polls in this round share one deadline, so together they may take 20 seconds.
        while (Output().find("dodarar: scan ") == std::string::npos && platform::MonotonicMs() < deadline) {
            platform::SleepMs(20);
        }
        // The planted file and the one the module holds. With another number the counts after the
        // quit would say nothing.
        ASSERT_EQ(temp.FileCount(), 2u) << Output();

        ASSERT_TRUE(stop()) << "cannot send " << c.what;
        // The second signal must come after the first has been noticed. Sent too early, the two
        // could be taken for one.
        while (Output().find("stopping:") == std::string::npos && platform::MonotonicMs() < deadline) {
            platform::SleepMs(20);
        }
        ASSERT_NE(Output().find("stopping:"), std::string::npos) << Output();
        // The first stop cannot finish: the connection never returns.
        platform::SleepMs(200);
        EXPECT_EQ(Output().find("stopped after"), std::string::npos) << Output();
        ASSERT_TRUE(stop());
        int code = -1;
        ASSERT_TRUE(child.Wait(kLongMs, &code)) << Output();
        // A forced end has an exit code of its own, so whoever started the program can tell it
        // from an orderly stop. The summary line is still expected.
        EXPECT_EQ(code, host::kExitForced) << Output();
        EXPECT_NE(Output().find("quitting at once: removed 1 held message file(s)"), std::string::npos) << Output();
        EXPECT_NE(Output().find("stopped after 1 connection(s)"), std::string::npos) << Output();
        EXPECT_EQ(temp.FileCount(), 1u) << "left in " << temp.Path();
        EXPECT_TRUE(Exists(foreign)) << "a file no scan named stays in a folder given with --temp-dir";
    }
}


// Every signal a service manager, a terminal or a stray kill may send, while
// a message is held: it stops dodarar cleanly (exit 0, the held file gone)
// or is ignored, and never ends it with mail left in the folder.
TEST_F(DodararProgram, EverySignalStopsCleanlyOrIsIgnoredWhileAMessageIsHeld)
{
    using platform::ProcessSignal;
    const bool wine = platform::PathSeparator() == '\\';
    // The flag tells which of the two permitted outcomes belongs to the signal. A signal that
    // ended the program in any other way would give another exit code or leave the held file.
    struct Case {
        ProcessSignal signal;
        bool stops;
    } cases[] = {
        {ProcessSignal::Terminate, true}, {ProcessSignal::Interrupt, true}, {ProcessSignal::Hangup, true},
        {ProcessSignal::Quit, true},      {ProcessSignal::User1, false},    {ProcessSignal::User2, false},
        {ProcessSignal::BrokenPipe, false}, {ProcessSignal::Alarm, false},
    };
    if (!platform::ChildProcess::SignalsCanBeSent()) GTEST_SKIP() << "no signals here: Windows, not Wine on Linux";
    for (const Case& c : cases) {
        const char* name = platform::ProcessSignalName(c.signal);
        // Wine ends a thread with SIGQUIT: it is Wine's, not the program's.
        if (wine && c.signal == ProcessSignal::Quit) continue;
        SCOPED_TRACE(name);
        TempFolder temp;
        MailServer server({kCleanMessage});
        platform::ChildProcess child;
        ASSERT_TRUE(child.Start(m_program,
                                {"--listen", "127.0.0.1:0", "--server", "127.0.0.1:" + std::to_string(server.Port()),
                                 "--temp-dir", temp.Path(), "--scan-delay-ms", "600000"},
                                m_output));
        const int port = WaitForListenPort(child);
        ASSERT_GT(port, 0) << Output();
        platform::ScopedSocket client = ConnectTo(LoopbackAddress(port));
        ASSERT_TRUE(client.Valid());
        EXPECT_EQ(ReadExactly(client.Get(), 11, kLongMs), "+OK ready\r\n");
        ASSERT_TRUE(SendAll(client.Get(), "RETR 1\r\n"));
        const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
        while (MessageFiles(temp) == 0 && platform::MonotonicMs() < deadline) platform::SleepMs(20);
        // Counted by name, so a file of another kind in the folder would not be taken for the held
        // message.
        ASSERT_EQ(MessageFiles(temp), 1u) << Output();

        ASSERT_TRUE(child.SendSignal(c.signal)) << "cannot send " << name;
        if (!c.stops) {
            // Ignored: the message stays held, and the program serves on.
            int code = 0;
            // The wait has to fail: the program must still run a second after the signal. It is
            // then stopped in the usual way, so the checks below hold for ignored signals too.
            EXPECT_FALSE(child.Wait(1000, &code)) << "ended with " << code << "\n" << Output();
            EXPECT_EQ(MessageFiles(temp), 1u);
            ASSERT_TRUE(child.SendStopSignal());
        }
        int code = -1;
        ASSERT_TRUE(child.Wait(kLongMs, &code)) << Output();
        EXPECT_EQ(code, host::kExitOk) << Output();
        EXPECT_EQ(MessageFiles(temp), 0u) << "held mail left in " << temp.Path();
        EXPECT_NE(Output().find("stopped after 1 connection(s)"), std::string::npos) << Output();
        EXPECT_TRUE(WaitForClose(client.Get(), kLongMs));
    }
}

// Every line behind the local time, unless standard error is the journal
// that JOURNAL_STREAM names (the journal stamps lines itself).
TEST_F(DodararProgram, EveryLineStartsWithTheLocalTimeUnlessStandardErrorIsTheJournal)
{
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // JOURNAL_STREAM holds the device and inode number of the journal's stream. The child's output
    // goes to this file, so its own numbers make the child believe that it writes to the journal.
    const bool ids = platform::FileId(m_output.c_str(), &device, &inode);
    struct Case {
        const char* what;
        std::string journal; // empty: not set
        bool stamped;
    } cases[] = {
        {"no journal", "", true},
        {"the journal of another stream", ids ? std::to_string(device) + ":" + std::to_string(inode + 1) : "1:1", true},
        {"standard error is the journal", std::to_string(device) + ":" + std::to_string(inode), false},
    };
    for (const Case& c : cases) {
        if (!c.stamped && !ids) continue; // no journal where files have no inode numbers
        // Set in the test's own environment, which the child inherits when it starts, and taken
        // back right after, so that it does not reach later rounds or tests.
        platform::SetEnvironmentValue("JOURNAL_STREAM", c.journal.empty() ? nullptr : c.journal.c_str());
        Listener server;
        platform::ChildProcess child;
        const bool started = child.Start(
            m_program, {"--listen", "127.0.0.1:0", "--server", "127.0.0.1:" + std::to_string(server.Port())}, m_output);
        platform::SetEnvironmentValue("JOURNAL_STREAM", nullptr);
        ASSERT_TRUE(started) << c.what;
        ASSERT_GT(WaitForListenPort(child), 0) << Output();
        const std::uint64_t deadline = platform::MonotonicMs() + kLongMs;
        // The port line comes first, and the scanner line may follow a little later, so the stop
        // waits for it.
        while (Output().find("dodarar: scanner: ") == std::string::npos && platform::MonotonicMs() < deadline) {
            platform::SleepMs(20);
        }
        ASSERT_TRUE(child.SendStopSignal());
        int code = -1;
        ASSERT_TRUE(child.Wait(kLongMs, &code)) << Output();
        EXPECT_EQ(code, host::kExitOk) << Output();
        // And a line said before the program runs: the command line's error.
        std::string out = Output();
        EXPECT_NE(out.find("dodarar: stopped after 0 connection(s)"), std::string::npos) << out;
        EXPECT_NE(out.find("dodarar: scanner: built-in"), std::string::npos) << out;
        std::size_t lines = 0;
        std::size_t start = 0;
        // Goes through the text line by line. A last line without a line end is taken up to the
        // end of the text, and start then passes the size and ends the loop. A CR before the line
        // end is cut off, so both systems give the same line.
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            start = end + 1;
            ++lines;
            if (c.stamped) {
                std::string_view rest;
                // The helper leaves what follows the time in rest, and the program's name must
                // stand right behind it. rest points into line and is used only within this round.
                EXPECT_TRUE(testing_support::StartsWithTimeStamp(line, &rest) && rest.rfind("dodarar: ", 0) == 0)
                    << c.what << ": '" << line << "'";
            } else {
                EXPECT_EQ(line.rfind("dodarar: ", 0), 0u) << c.what << ": '" << line << "'";
            }
        }
        // Makes sure that the loop has looked at something: an empty output would pass all the
        // checks inside it.
        EXPECT_GE(lines, 4u) << out;
    }
}

// A command line dodarar refuses: its two lines carry the time too.
TEST_F(DodararProgram, AnUsageErrorIsStampedToo)
{
    EXPECT_EQ(RunToEnd({"--listen", "127.0.0.1:0"}), host::kExitUsage);
    std::string out = Output();
    // Removes each CR, so that the output of a Windows run can be compared with the same texts.
    for (char cr = '\r'; out.find(cr) != std::string::npos;) out.erase(out.find(cr), 1);
    const std::size_t cut = out.find('\n');
    ASSERT_NE(cut, std::string::npos) << out;
    std::string_view first;
    std::string_view second;
    EXPECT_TRUE(testing_support::StartsWithTimeStamp(std::string_view(out).substr(0, cut), &first)) << out;
    // The second part runs to the end of the output and still has its line end. The exact
    // comparison below therefore also shows that no third line follows. Both views point into out,
    // so it must not change from here on.
    EXPECT_TRUE(testing_support::StartsWithTimeStamp(std::string_view(out).substr(cut + 1), &second)) << out;
    EXPECT_EQ(first, "dodarar: --server HOST:PORT is required") << out;
    EXPECT_EQ(second, "Try 'dodarar --help' for more information.\n") << out;
}

} // namespace
