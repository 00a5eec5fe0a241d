// The relay spine through the module's exports: a scripted host table and
// scripted peers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

using namespace testing_support;

namespace {

// One ZuzaMain or ZuzaMainEx call on a host thread of its own.
class Connection {
public:
    // ZuzaMain towards the server address; the module's end of the client
    // connection handed over blocking or, as some hosts do, non-blocking.
    Connection(const platform::SocketAddress& server, ProxyConnectionInfo info = MakeConnectionInfo(),
               bool nonBlockingClient = false)
        : m_Info(info)
    {
        SocketPair pair = MakeSocketPair();
        m_Client = std::move(pair.nearEnd);
        if (nonBlockingClient) platform::SocketSetBlocking(pair.farEnd.Get(), false);
        SOCKET moduleEnd = pair.farEnd.Release();
        m_Thread = std::thread([this, moduleEnd, server] {
            m_nResult = Module::Get().Main(moduleEnd, server.Get(), server.length, &m_Info);
            m_nReturnedAt = platform::MonotonicMs();
            m_bDone = true;
        });
    }
    // ZuzaMainEx over an already connected server socket.
    Connection(SOCKET serverSocket, ProxyConnectionInfo info = MakeConnectionInfo()) : m_Info(info)
    {
        SocketPair pair = MakeSocketPair();
        m_Client = std::move(pair.nearEnd);
        SOCKET moduleEnd = pair.farEnd.Release();
        m_Thread = std::thread([this, moduleEnd, serverSocket] {
            m_nResult = Module::Get().MainEx(moduleEnd, serverSocket, &m_Info);
            m_nReturnedAt = platform::MonotonicMs();
            m_bDone = true;
        });
    }
    ~Connection() { Join(); }

    SOCKET Client() const { return m_Client.Get(); }
    void CloseClient() { m_Client.Reset(); }
    bool Done() const { return m_bDone; }
    std::uint64_t ReturnedAt() const { return m_nReturnedAt; }
    int Join()
    {
        if (m_Thread.joinable()) m_Thread.join();
        return m_nResult;
    }
    // True when the call has returned within the time.
    bool WaitDone(int timeoutMs)
    {
        const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
        while (!m_bDone && platform::MonotonicMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_bDone;
    }

private:
    ProxyConnectionInfo m_Info;
    platform::ScopedSocket m_Client;
    std::thread m_Thread;
    std::atomic<bool> m_bDone{false};
    std::atomic<std::uint64_t> m_nReturnedAt{0};
    int m_nResult = -99;
};

class SpineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartSockets();
        host.Reset();
        ASSERT_EQ(0, Module::Get().Init(host.Table(), nullptr));
    }

    ScriptedHost& host = ScriptedHost::Get();
};

// Sends `data` on one socket while reading the same amount on the other.
std::string Transfer(SOCKET from, SOCKET to, const std::string& data)
{
    std::thread writer([&] { SendAll(from, data); });
    std::string received = ReadExactly(to, data.size(), 30000);
    writer.join();
    return received;
}

// Writes data from a thread of its own, non-blocking, until all of it is
// out, the peer fails, or Stop.
class Pourer {
public:
    Pourer(SOCKET s, std::string data) : m_Socket(s), m_Data(std::move(data))
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~Pourer() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable()) m_Thread.join();
    }
    std::size_t Sent() const { return m_nSent; }

private:
    void Run()
    {
        platform::SocketSetBlocking(m_Socket, false);
        std::size_t sent = 0;
        while (sent < m_Data.size() && !m_bStop) {
            const int piece = static_cast<int>(std::min<std::size_t>(m_Data.size() - sent, 1u << 20));
            const int n = platform::SocketSend(m_Socket, m_Data.data() + sent, piece);
            if (n == SOCKET_ERROR) {
                if (!platform::SocketWouldBlock(platform::SocketLastError())) return;
                platform::SocketWaitWritable(m_Socket, 50);
                continue;
            }
            sent += static_cast<std::size_t>(n);
            m_nSent = sent;
        }
    }

    SOCKET m_Socket;
    std::string m_Data;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::size_t> m_nSent{0};
    std::thread m_Thread;
};

// The greeting reaches the client and the client's command the server.
void OpenDialogue(SOCKET serverSide, SOCKET client, const std::string& command)
{
    const std::string greeting = "+OK ready\r\n";
    ASSERT_TRUE(SendAll(serverSide, greeting));
    ASSERT_EQ(greeting, ReadExactly(client, greeting.size()));
    ASSERT_TRUE(SendAll(client, command));
    ASSERT_EQ(command, ReadExactly(serverSide, command.size()));
}

// Answers of about `size` bytes.
std::string RawAnswer(std::size_t size)
{
    return RandomBytes(size, 11);
}

std::string ListAnswer(std::size_t size)
{
    std::string out = "+OK scan listing follows\r\n";
    out.reserve(size + 64);
    for (unsigned n = 1; out.size() < size; ++n) out += std::to_string(n) + " " + std::to_string(1000 + n % 9000) + "\r\n";
    return out + ".\r\n";
}

std::string RetrieveAnswer(std::size_t size)
{
    std::string body = "Subject: poured\r\n\r\n";
    body.reserve(size + 128);
    const std::string line(70, 'm');
    while (body.size() < size) body += line + "\r\n";
    return "+OK " + std::to_string(body.size()) + " octets\r\n" + body + ".\r\n";
}

// What the server pours towards the client after one command.
struct StreamCase {
    const char* name;
    bool passThrough;
    const char* command;
    std::string (*answer)(std::size_t size);
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

const StreamCase kRawPassThrough{"PassThroughRaw", true, "LIST\r\n", &RawAnswer};
const StreamCase kPop3List{"Pop3List", false, "LIST\r\n", &ListAnswer};
const StreamCase kPop3HeldRetrieve{"Pop3HeldRetrieve", false, "RETR 1\r\n", &RetrieveAnswer};

std::string StreamCaseName(const ::testing::TestParamInfo<StreamCase>& c)
{
    return c.param.name;
}

// True once the client's unread bytes have stopped growing for a while: the
// module is stuck in a send to a client that does not read.
bool WaitUntilClientStalls(SOCKET client, int timeoutMs)
{
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
    unsigned long last = 0;
    std::uint64_t stableSince = platform::MonotonicMs();
    while (platform::MonotonicMs() < deadline) {
        unsigned long waiting = 0;
        if (platform::SocketBytesReadable(client, &waiting) != 0) return false;
        const std::uint64_t now = platform::MonotonicMs();
        if (waiting != last) {
            last = waiting;
            stableSince = now;
        } else if (waiting > 0 && now - stableSince >= 500) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct SessionKind {
    const char* name;
    bool scanContextFails; // the host refuses a scan context: pass-through
};

void PrintTo(const SessionKind& kind, std::ostream* os)
{
    *os << kind.name;
}

class RelayTest : public SpineTest, public ::testing::WithParamInterface<SessionKind> {};

TEST_P(RelayTest, RelaysBothDirectionsByteExact)
{
    host.createContextFails = GetParam().scanContextFails;
    Listener server;
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());

    const std::string greeting = "+OK ready\r\n";
    EXPECT_EQ(greeting, Transfer(serverSide.Get(), connection.Client(), greeting));

    // A few MB each way at once. The POP3 session follows the dialogue, so
    // there the bytes form one: a client line that never ends, and the
    // server's answer to the LIST before it, its lines free of dots.
    std::string up = RandomBytes(3u << 20, 1);
    std::string down = RandomBytes(3u << 20, 2);
    if (!GetParam().scanContextFails) {
        const std::string command = "LIST\r\n";
        EXPECT_EQ(command, Transfer(connection.Client(), serverSide.Get(), command));
        for (char& c : up)
            if (c == '\n') c = ' ';
        for (char& c : down)
            if (c == '.') c = ',';
        down = "+OK\r\n" + down + "\r\n.\r\n";
    }
    std::string receivedUp;
    std::thread upwards([&] { receivedUp = Transfer(connection.Client(), serverSide.Get(), up); });
    std::string receivedDown = Transfer(serverSide.Get(), connection.Client(), down);
    upwards.join();
    EXPECT_TRUE(receivedUp == up) << "client to server differs, got " << receivedUp.size() << " bytes";
    EXPECT_TRUE(receivedDown == down) << "server to client differs, got " << receivedDown.size() << " bytes";

    // The server closes: the module closes the client side and returns 0.
    serverSide.Reset();
    EXPECT_TRUE(WaitForClose(connection.Client()));
    EXPECT_EQ(0, connection.Join());
    EXPECT_EQ(host.contextsCreated.load(), host.contextsReleased.load());
}

INSTANTIATE_TEST_SUITE_P(Sessions, RelayTest,
                         ::testing::Values(SessionKind{"Pop3", false}, SessionKind{"PassThrough", true}),
                         [](const ::testing::TestParamInfo<SessionKind>& kind) { return kind.param.name; });

TEST_F(SpineTest, ClientClosingEndsTheSessionAndClosesTheServerSide)
{
    Listener server;
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    // The client's end reaches the server, which then hangs up as a server
    // does; the session ends with it.
    connection.CloseClient();
    EXPECT_TRUE(WaitForClose(serverSide.Get()));
    serverSide.Reset();
    EXPECT_EQ(0, connection.Join());
}

// A listener whose queue is full: the system answers no further
// handshake, as a server that is down behind a filter would not.
class SilentServer {
public:
    SilentServer() : m_Listener(1)
    {
        for (int i = 0; i < 8; ++i) {
            platform::ScopedSocket s(platform::SocketCreate(platform::SocketAddressFamily(m_Listener.Address().Get())));
            platform::SocketSetBlocking(s.Get(), false);
            platform::SocketConnect(s.Get(), m_Listener.Address().Get(), m_Listener.Address().length);
            m_Filling.push_back(std::move(s));
        }
        // The last one shows whether the system still answers.
        int error = 0;
        m_bSilent = platform::SocketWaitConnect(m_Filling.back().Get(), 300, &error) == 0;
    }
    bool Silent() const { return m_bSilent; }
    const platform::SocketAddress& Address() const { return m_Listener.Address(); }

private:
    Listener m_Listener;
    std::vector<platform::ScopedSocket> m_Filling;
    bool m_bSilent = false;
};

// The client leaves while the server has not accepted: the attempt ends
// with it, not after the system's retries.
TEST_F(SpineTest, ClientLeavingEndsAConnectThatTheServerNeverAnswers)
{
    SilentServer server;
    if (!server.Silent()) GTEST_SKIP() << "this system answers every handshake";
    Connection connection(server.Address());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(connection.Done());
    const std::uint64_t leftAt = platform::MonotonicMs();
    connection.CloseClient();
    ASSERT_TRUE(connection.WaitDone(5000)) << "the connect went on after the client had left";
    EXPECT_LT(connection.ReturnedAt() - leftAt, 3000u);
    EXPECT_EQ(0, connection.Join());
}

// Nobody answers and the client waits: the connect gives up at its
// deadline and the client's connection is closed.
TEST_F(SpineTest, ConnectGivesUpAtItsDeadline)
{
    SilentServer server;
    if (!server.Silent()) GTEST_SKIP() << "this system answers every handshake";
    platform::SetEnvironmentValue("VEDADIZ3_DEADLINES", "connect=600");
    const std::uint64_t start = platform::MonotonicMs();
    Connection connection(server.Address());
    EXPECT_TRUE(WaitForClose(connection.Client(), 8000));
    const std::uint64_t waited = platform::MonotonicMs() - start;
    platform::SetEnvironmentValue("VEDADIZ3_DEADLINES", nullptr);
    EXPECT_GE(waited, 500u);
    EXPECT_LT(waited, 6000u);
    EXPECT_EQ(0, connection.Join());
}

TEST_F(SpineTest, RefusedServerClosesClientAfterNotifyingTheHost)
{
    platform::SocketAddress refused;
    {
        Listener gone;
        refused = gone.Address();
    }
    Connection connection(refused, MakeConnectionInfo(0xA1B2C3D4u));
    EXPECT_TRUE(WaitForClose(connection.Client()));
    EXPECT_EQ(0, connection.Join());

    std::lock_guard<std::mutex> hold(host.Lock());
    ASSERT_EQ(1u, host.notifications.size());
    EXPECT_EQ(0xA1B2C3D4u, host.notifications[0].cookie);
    EXPECT_NE(INVALID_SOCKET, host.notifications[0].socket);
    const std::vector<std::string> expected = {"CreateScanContext", "GetConfiguration", "NotifyRemoteSocket",
                                               "ReleaseScanContext"};
    EXPECT_EQ(expected, host.calls);
    EXPECT_TRUE(host.errors.empty());
}

// However little of its record a host fills, its scans get the record back
// as it was given, and the cookie reaches NotifyRemoteSocket.
struct RecordKind {
    const char* name;
    std::size_t setFrom, setTo; // bytes set to a pattern, the rest zero
};

class ConnectionRecordTest : public SpineTest, public ::testing::WithParamInterface<RecordKind> {};

TEST_P(ConnectionRecordTest, ScansGetTheRecordAsTheHostGaveIt)
{
    ProxyConnectionInfo given = {};
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&given);
    for (std::size_t i = GetParam().setFrom; i < GetParam().setTo; ++i)
        bytes[i] = static_cast<unsigned char>(i * 5 + 1);
    std::atomic<int> scans{0};
    std::atomic<bool> recordMatches{false};
    host.scan = [&](void*, ScanRequest* request) {
        recordMatches = request->connectionInfoSize == 824 && request->connectionInfo &&
                        std::memcmp(request->connectionInfo, &given, sizeof(given)) == 0;
        ++scans;
        return 0;
    };
    Listener server;
    Connection connection(server.Address(), given);
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    OpenDialogue(serverSide.Get(), connection.Client(), "RETR 1\r\n");
    const std::string message = RetrieveAnswer(1000);
    ASSERT_TRUE(SendAll(serverSide.Get(), message));
    EXPECT_EQ(message, ReadExactly(connection.Client(), message.size(), 30000));
    EXPECT_EQ(1, scans.load());
    EXPECT_TRUE(recordMatches.load()) << "the scan got another record";

    serverSide.Reset();
    EXPECT_TRUE(WaitForClose(connection.Client()));
    EXPECT_EQ(0, connection.Join());
    std::lock_guard<std::mutex> hold(host.Lock());
    ASSERT_EQ(1u, host.notifications.size());
    EXPECT_EQ(given.remoteSocketCookie, host.notifications[0].cookie);
}

INSTANTIATE_TEST_SUITE_P(Records, ConnectionRecordTest,
                         ::testing::Values(RecordKind{"Zero", 0, 0}, RecordKind{"HeadAndCookie", 0, 168},
                                           RecordKind{"CookieAndOneMore", 164, 169},
                                           RecordKind{"TailOnly", 500, 824}, RecordKind{"Whole", 0, 824}),
                         [](const ::testing::TestParamInfo<RecordKind>& kind) { return std::string(kind.param.name); });

TEST_F(SpineTest, NullServerAddressReportsAndLeavesTheClientSocketOpen)
{
    SocketPair pair = MakeSocketPair();
    ProxyConnectionInfo info = MakeConnectionInfo();
    EXPECT_EQ(-1, Module::Get().Main(pair.farEnd.Get(), nullptr, 0, &info));

    std::vector<ErrorReport> errors = host.Errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1, errors[0].protocolId);
    EXPECT_EQ(-3, errors[0].code);
    EXPECT_TRUE(host.Calls() == std::vector<std::string>{"ReportError"});

    // Still the host's socket, and still working.
    ASSERT_TRUE(SendAll(pair.farEnd.Get(), "still here"));
    EXPECT_EQ("still here", ReadExactly(pair.nearEnd.Get(), 10));
}

TEST_F(SpineTest, InitRefusesANullTableAndAcceptsALaterOne)
{
    EXPECT_EQ(-1, Module::Get().Init(nullptr, nullptr));
    EXPECT_EQ(0, Module::Get().Init(host.Table(), nullptr));
}

// A careless host: before Init, after Exit or without a connection record
// both entries refuse at once, call nothing and leave the sockets the host's.
TEST_F(SpineTest, MainOutsideInitAndExitOrWithoutARecordIsRefused)
{
    Listener server;
    ProxyConnectionInfo info = MakeConnectionInfo();
    SocketPair client = MakeSocketPair();
    SocketPair serverPair = MakeSocketPair();
    auto refusedBoth = [&](const ProxyConnectionInfo* record, const char* when) {
        SCOPED_TRACE(when);
        const std::uint64_t start = platform::MonotonicMs();
        EXPECT_EQ(-1, Module::Get().Main(client.farEnd.Get(), server.Address().Get(), server.Address().length, record));
        EXPECT_EQ(-1, Module::Get().MainEx(client.farEnd.Get(), serverPair.farEnd.Get(), record));
        EXPECT_LT(platform::MonotonicMs() - start, 1000u);
        EXPECT_FALSE(server.Accept(100).Valid()) << "connected to the server";
        EXPECT_TRUE(host.Calls().empty());
        ASSERT_TRUE(SendAll(client.farEnd.Get(), "still here"));
        EXPECT_EQ("still here", ReadExactly(client.nearEnd.Get(), 10));
        ASSERT_TRUE(SendAll(serverPair.farEnd.Get(), "mine"));
        EXPECT_EQ("mine", ReadExactly(serverPair.nearEnd.Get(), 4));
    };
    refusedBoth(nullptr, "without a record");
    ASSERT_EQ(0, Module::Get().Exit());
    host.Reset();
    refusedBoth(&info, "after Exit");
    // Before the first Init the module is as after Exit; Init opens it again.
    ASSERT_EQ(0, Module::Get().Init(host.Table(), nullptr));
}

TEST_F(SpineTest, MainExRelaysOverTheHostsServerSocket)
{
    SocketPair serverPair = MakeSocketPair();
    Connection connection(serverPair.farEnd.Release());

    EXPECT_EQ("+OK hi\r\n", Transfer(serverPair.nearEnd.Get(), connection.Client(), "+OK hi\r\n"));
    EXPECT_EQ("STAT\r\n", Transfer(connection.Client(), serverPair.nearEnd.Get(), "STAT\r\n"));

    connection.CloseClient();
    EXPECT_TRUE(WaitForClose(serverPair.nearEnd.Get()));
    serverPair.nearEnd.Reset();
    EXPECT_EQ(0, connection.Join());
    std::lock_guard<std::mutex> hold(host.Lock());
    EXPECT_TRUE(host.notifications.empty());
}

TEST_F(SpineTest, ConfigurationFailureFallsBackToPassThrough)
{
    host.configurationResult = 5;
    Listener server;
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    EXPECT_EQ("+OK\r\n", Transfer(serverSide.Get(), connection.Client(), "+OK\r\n"));
    connection.CloseClient();
    EXPECT_TRUE(WaitForClose(serverSide.Get()));
    serverSide.Reset();
    EXPECT_EQ(0, connection.Join());

    std::vector<ErrorReport> errors = host.Errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1, errors[0].protocolId);
    EXPECT_EQ(5, errors[0].code);
    // The context obtained before the failure goes back when the session ends.
    EXPECT_EQ(1, host.contextsCreated.load());
    EXPECT_EQ(1, host.contextsReleased.load());
}

TEST_F(SpineTest, DisconnectAllWithNoSessionReturnsAtOnce)
{
    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, Module::Get().DisconnectAll());
    EXPECT_LT(platform::MonotonicMs() - start, 90u);
}

TEST_F(SpineTest, DisconnectEndsAnIdleRelayPromptly)
{
    Listener server;
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the relay is waiting now

    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, Module::Get().DisconnectAll());
    ASSERT_TRUE(connection.WaitDone(4000)) << "the relay kept waiting";
    // Far below the relay's 5 s wait.
    EXPECT_LT(connection.ReturnedAt() - start, 1000u);
    EXPECT_EQ(0, connection.Join());
    EXPECT_TRUE(WaitForClose(connection.Client()));
    EXPECT_TRUE(WaitForClose(serverSide.Get()));
}

// A session that waits in the host's scan keeps DisconnectAll waiting; the
// idle sessions are broken at once meanwhile, and one that registers while it
// waits is broken too and waited for.
TEST_F(SpineTest, DisconnectAllBreaksEverySessionAtOnceAndWaitsForLateComers)
{
    std::atomic<bool> scanEntered{false};
    std::atomic<bool> releaseScan{false};
    host.scan = [&](void*, ScanRequest*) {
        scanEntered = true;
        const std::uint64_t deadline = platform::MonotonicMs() + 20000;
        while (!releaseScan && platform::MonotonicMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    };
    Listener server;
    Connection held(server.Address());
    platform::ScopedSocket heldServer = server.Accept();
    ASSERT_TRUE(heldServer.Valid());
    OpenDialogue(heldServer.Get(), held.Client(), "RETR 1\r\n");
    ASSERT_TRUE(SendAll(heldServer.Get(), RetrieveAnswer(1000)));
    std::vector<std::unique_ptr<Connection>> idle;
    std::vector<platform::ScopedSocket> idleServers;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Connection>(server.Address()));
        idleServers.push_back(server.Accept());
        ASSERT_TRUE(idleServers.back().Valid());
    }
    const std::uint64_t scanDeadline = platform::MonotonicMs() + 10000;
    while (!scanEntered && platform::MonotonicMs() < scanDeadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(scanEntered);

    std::atomic<bool> disconnectReturned{false};
    std::thread disconnecter([&] {
        Module::Get().DisconnectAll();
        disconnectReturned = true;
    });
    for (auto& connection : idle) EXPECT_TRUE(connection->WaitDone(2000)) << "an idle session waited its turn";
    std::unique_ptr<Connection> late = std::make_unique<Connection>(server.Address());
    platform::ScopedSocket lateServer = server.Accept();
    ASSERT_TRUE(lateServer.Valid());
    EXPECT_TRUE(late->WaitDone(2000)) << "the late-comer was not broken";
    EXPECT_FALSE(disconnectReturned) << "returned while a session was still registered";

    releaseScan = true;
    disconnecter.join();
    // Unregistered by then; the call itself returns a moment later.
    EXPECT_TRUE(held.WaitDone(2000));
    for (auto& connection : idle) EXPECT_EQ(0, connection->Join());
    EXPECT_EQ(0, late->Join());
    EXPECT_EQ(0, held.Join());
}

TEST_F(SpineTest, ExitWaitsForRunningConnections)
{
    Listener server;
    Connection first(server.Address());
    Connection second(server.Address());
    platform::ScopedSocket a = server.Accept();
    platform::ScopedSocket b = server.Accept();
    ASSERT_TRUE(a.Valid() && b.Valid());

    EXPECT_EQ(0, Module::Get().Exit());
    EXPECT_TRUE(first.Done());
    EXPECT_TRUE(second.Done());
    EXPECT_EQ(0, first.Join());
    EXPECT_EQ(0, second.Join());
}

TEST_F(SpineTest, DisconnectAllBreaksASessionStillConnecting)
{
    // A listener whose queue is full and that never accepts: connects to it
    // hang until somebody gives up.
    Listener stalled(1);
    std::vector<platform::ScopedSocket> fillers;
    for (int i = 0; i < 8; ++i) {
        platform::ScopedSocket s(platform::SocketCreate(platform::SocketAddressFamily(stalled.Address().Get())));
        platform::SocketSetBlocking(s.Get(), false);
        platform::SocketConnect(s.Get(), stalled.Address().Get(), stalled.Address().length);
        fillers.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Connection connection(stalled.Address());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (connection.Done()) GTEST_SKIP() << "this system does not stall connects to a full queue";

    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, Module::Get().DisconnectAll());
    ASSERT_TRUE(connection.WaitDone(4000));
    EXPECT_LT(connection.ReturnedAt() - start, 1000u);
    EXPECT_EQ(0, connection.Join());
    EXPECT_TRUE(WaitForClose(connection.Client()));
}

// The module's sends to a client that has stopped reading while the server
// pours: a disconnect-all and the exit that follows still return at once.
class StalledClientTest : public SpineTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StalledClientTest, DisconnectAllAndExitReturnWithinASecond)
{
    const StreamCase& c = GetParam();
    host.createContextFails = c.passThrough;
    {
        std::lock_guard<std::mutex> hold(host.Lock());
        host.configuration = Pop3Configuration{40960, 60000, 0}; // large enough to hold the message
    }
    Listener server;
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    OpenDialogue(serverSide.Get(), connection.Client(), c.command);
    // Far more than the buffers of a loopback connection take.
    Pourer pourer(serverSide.Get(), c.answer(24u << 20));
    ASSERT_TRUE(WaitUntilClientStalls(connection.Client(), 60000)) << "the module never sent or never stalled";

    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, Module::Get().DisconnectAll());
    const std::uint64_t disconnected = platform::MonotonicMs();
    EXPECT_EQ(0, Module::Get().Exit());
    const std::uint64_t exited = platform::MonotonicMs();
    EXPECT_LT(exited - start, 1000u) << "DisconnectAll took " << disconnected - start << " ms, Exit "
                                     << exited - disconnected << " ms";
    EXPECT_TRUE(connection.WaitDone(1000));
    EXPECT_EQ(0, connection.Join());
    pourer.Stop();
}

INSTANTIATE_TEST_SUITE_P(Streams, StalledClientTest, ::testing::Values(kRawPassThrough, kPop3List, kPop3HeldRetrieve),
                         StreamCaseName);

// A host that hands over a non-blocking client socket: the module's sends
// run into "would block" and must still deliver every byte, in order.
class NonBlockingClientTest : public SpineTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(NonBlockingClientTest, ClientGetsEveryByte)
{
    const StreamCase& c = GetParam();
    host.createContextFails = c.passThrough;
    Listener server;
    Connection connection(server.Address(), MakeConnectionInfo(), true);
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    OpenDialogue(serverSide.Get(), connection.Client(), c.command);
    const std::string answer = c.answer(2000005);
    Pourer pourer(serverSide.Get(), answer);
    // A reader that starts late, so that the module's buffers fill first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string received = ReadExactly(connection.Client(), answer.size(), 60000);
    EXPECT_EQ(answer.size(), received.size());
    EXPECT_TRUE(received == answer) << "the bytes differ";
    pourer.Stop();
    serverSide.Reset();
    EXPECT_TRUE(WaitForClose(connection.Client()));
    EXPECT_EQ(0, connection.Join());
}

INSTANTIATE_TEST_SUITE_P(Streams, NonBlockingClientTest, ::testing::Values(kRawPassThrough, kPop3List), StreamCaseName);

TEST_F(SpineTest, DisconnectAllEndsManyIdleSessionsAtOnce)
{
    constexpr int kSessions = 200;
    Listener server(kSessions);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<platform::ScopedSocket> serverSides;
    for (int i = 0; i < kSessions; ++i) {
        connections.push_back(std::make_unique<Connection>(server.Address()));
        serverSides.push_back(server.Accept());
        ASSERT_TRUE(serverSides.back().Valid()) << "connection " << i;
    }

    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, Module::Get().DisconnectAll());
    const std::uint64_t took = platform::MonotonicMs() - start;
    std::printf("DisconnectAll of %d idle sessions: %llu ms\n", kSessions, static_cast<unsigned long long>(took));
    RecordProperty("DisconnectAllMs", static_cast<int>(took));
    // Broken one after another, 200 sessions would take at least 10 s.
    EXPECT_LT(took, 3000u);
    // All unregistered; each call returns a moment later.
    int done = 0;
    for (auto& connection : connections) done += connection->WaitDone(2000) ? 1 : 0;
    EXPECT_EQ(kSessions, done);
    for (auto& connection : connections) EXPECT_EQ(0, connection->Join());
    for (auto& serverSide : serverSides) EXPECT_TRUE(WaitForClose(serverSide.Get(), 2000));
}

// A host callback made from inside a session, on its relay thread, breaks
// all sessions. It cannot wait for its own session, which ends only once
// the callback has returned, but it does wait for the others.
struct CallbackCase {
    const char* name;
    bool exit; // ZuzaExit instead of ZuzaDisconnectAllSessions
};

void PrintTo(const CallbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostCallbackTest : public SpineTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(HostCallbackTest, BreakingAllFromAScanReturnsAndWaitsForTheOthers)
{
    Listener server;
    Connection other(server.Address());
    platform::ScopedSocket otherServer = server.Accept();
    ASSERT_TRUE(otherServer.Valid());

    std::atomic<bool> called{false};
    std::atomic<int> callResult{-99};
    const bool exit = GetParam().exit;
    host.scan = [&, exit](void*, ScanRequest*) {
        callResult = exit ? Module::Get().Exit() : Module::Get().DisconnectAll();
        called = true;
        return 0;
    };
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    OpenDialogue(serverSide.Get(), connection.Client(), "RETR 1\r\n");
    ASSERT_TRUE(SendAll(serverSide.Get(), RetrieveAnswer(1000)));

    const std::uint64_t deadline = platform::MonotonicMs() + 10000;
    while (!called && platform::MonotonicMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(called) << "the call from the callback did not return";
    EXPECT_EQ(0, callResult.load());
    EXPECT_TRUE(other.WaitDone(2000)) << "the other session was not broken";
    EXPECT_TRUE(WaitForClose(otherServer.Get()));
    // Its own session was broken as well and ends after the callback.
    ASSERT_TRUE(connection.WaitDone(5000));
    EXPECT_EQ(0, connection.Join());
    EXPECT_TRUE(WaitForClose(connection.Client()));
    EXPECT_EQ(0, other.Join());
}

INSTANTIATE_TEST_SUITE_P(Calls, HostCallbackTest,
                         ::testing::Values(CallbackCase{"DisconnectAll", false}, CallbackCase{"Exit", true}),
                         [](const ::testing::TestParamInfo<CallbackCase>& c) { return c.param.name; });

// A session whose relay throws (here out of the host's scan entry, as a
// host written in C++ may) is dropped: both connections closed, the session
// unregistered, its scan context released, and the export returns -1.
struct ThrowCase {
    const char* name;
    std::int32_t (*scan)(void*, ScanRequest*);
};

void PrintTo(const ThrowCase& c, std::ostream* os)
{
    *os << c.name;
}

class ThrowingRelayTest : public SpineTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingRelayTest, SessionIsDroppedAndMainReturnsMinusOne)
{
    host.scan = GetParam().scan;
    Listener server;
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    OpenDialogue(serverSide.Get(), connection.Client(), "RETR 1\r\n");
    ASSERT_TRUE(SendAll(serverSide.Get(), RetrieveAnswer(1000)));

    ASSERT_TRUE(connection.WaitDone(10000));
    EXPECT_EQ(-1, connection.Join());
    EXPECT_EQ(1, host.scans.load());
    EXPECT_TRUE(WaitForClose(connection.Client()));
    EXPECT_TRUE(WaitForClose(serverSide.Get()));
    EXPECT_EQ(1, host.contextsCreated.load());
    EXPECT_EQ(1, host.contextsReleased.load());
    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, Module::Get().DisconnectAll());
    EXPECT_LT(platform::MonotonicMs() - start, 500u) << "the session stayed registered";
}

INSTANTIATE_TEST_SUITE_P(
    Throws, ThrowingRelayTest,
    ::testing::Values(ThrowCase{"BadAlloc", [](void*, ScanRequest*) -> std::int32_t { throw std::bad_alloc(); }},
                      ThrowCase{"AnyType", [](void*, ScanRequest*) -> std::int32_t { throw 42; }}),
    [](const ::testing::TestParamInfo<ThrowCase>& c) { return c.param.name; });

// A throw before the session has taken the sockets: -1, and the client socket
// is still the host's.
TEST_F(SpineTest, ThrowingScanContextEntryLeavesTheClientSocketToTheHost)
{
    host.createContextThrows = true;
    Listener server;
    SocketPair pair = MakeSocketPair();
    ProxyConnectionInfo info = MakeConnectionInfo();
    EXPECT_EQ(-1, Module::Get().Main(pair.farEnd.Get(), server.Address().Get(), server.Address().length, &info));
    EXPECT_FALSE(server.Accept(200).Valid()) << "connected the server although the session failed";
    ASSERT_TRUE(SendAll(pair.farEnd.Get(), "still here"));
    EXPECT_EQ("still here", ReadExactly(pair.nearEnd.Get(), 10));
    EXPECT_EQ(0, Module::Get().DisconnectAll());
}

} // namespace

// The deepest path of a session (connect, greeting, a held RETR with its
// scan and delivery, a multi-line pass-through, QUIT) on a thread with the
// stack a host gives a session: it fits with room to spare.
struct StackProbe {
    platform::SocketAddress server;
    SOCKET moduleEnd = INVALID_SOCKET;
    ProxyConnectionInfo info = MakeConnectionInfo();
    std::int32_t result = -99;
    std::size_t highWater = 0;
};

unsigned RunProbedSession(void* raw)
{
    StackProbe* probe = static_cast<StackProbe*>(raw);
    platform::MarkStackUnused();
    probe->result = Module::Get().Main(probe->moduleEnd, probe->server.Get(), probe->server.length, &probe->info);
    probe->highWater = platform::StackHighWaterBytes();
    return 0;
}

TEST_F(SpineTest, ASessionFitsTheSmallStackOfItsThread)
{
    std::atomic<int> scansOnTheThread{0};
    host.scan = [&](void*, ScanRequest*) {
        ++scansOnTheThread;
        return 0;
    };
    Listener server;
    SocketPair pair = MakeSocketPair();
    StackProbe probe;
    probe.server = server.Address();
    probe.moduleEnd = pair.farEnd.Release();
    platform::ScopedHandle thread(platform::StartThread(&RunProbedSession, &probe, platform::SessionStackBytes()));
    ASSERT_TRUE(thread);
    platform::ScopedSocket serverSide = server.Accept();
    ASSERT_TRUE(serverSide.Valid());
    const SOCKET client = pair.nearEnd.Get();

    OpenDialogue(serverSide.Get(), client, "RETR 1\r\n");
    const std::string message = RetrieveAnswer(200 * 1024);
    ASSERT_TRUE(SendAll(serverSide.Get(), message));
    const std::string delivered = ReadUntil(client, "\r\n.\r\n", 30000);
    EXPECT_EQ(message.size(), delivered.size());
    EXPECT_EQ(1, scansOnTheThread.load());

    ASSERT_TRUE(SendAll(client, "LIST\r\n"));
    ASSERT_EQ("LIST\r\n", ReadExactly(serverSide.Get(), 6));
    const std::string list = ListAnswer(64 * 1024);
    ASSERT_TRUE(SendAll(serverSide.Get(), list));
    EXPECT_EQ(list, ReadExactly(client, list.size(), 30000));

    ASSERT_TRUE(SendAll(client, "QUIT\r\n"));
    ASSERT_EQ("QUIT\r\n", ReadExactly(serverSide.Get(), 6));
    ASSERT_TRUE(SendAll(serverSide.Get(), "+OK bye\r\n"));
    EXPECT_EQ("+OK bye\r\n", ReadExactly(client, 9));
    serverSide.Reset();
    ASSERT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(thread.Get(), 30000));
    EXPECT_EQ(0, probe.result);

    // Where the platform can measure it: a quarter of the stack at most.
    std::printf("stack high-water mark: %zu of %zu bytes\n", probe.highWater, platform::SessionStackBytes());
    if (probe.highWater != 0) {
        EXPECT_GT(probe.highWater, 1024u) << "the measure saw nothing of the session";
        EXPECT_LT(probe.highWater, platform::SessionStackBytes() / 4);
    }
}
