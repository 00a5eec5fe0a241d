// The relay spine through the module's exports: a scripted host table and
// scripted peers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

using namespace testing_support;

namespace {

// One ZuzaMain or ZuzaMainEx call on a host thread of its own.
class Connection {
public:
    // ZuzaMain towards the server address.
    Connection(const platform::SocketAddress& server, ProxyConnectionInfo info = MakeConnectionInfo())
        : m_Info(info)
    {
        SocketPair pair = MakeSocketPair();
        m_Client = std::move(pair.nearEnd);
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

    // A few MB each way at once.
    const std::string up = RandomBytes(3u << 20, 1);
    const std::string down = RandomBytes(3u << 20, 2);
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
    connection.CloseClient();
    EXPECT_TRUE(WaitForClose(serverSide.Get()));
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

TEST_F(SpineTest, MainExRelaysOverTheHostsServerSocket)
{
    SocketPair serverPair = MakeSocketPair();
    Connection connection(serverPair.farEnd.Release());

    EXPECT_EQ("+OK hi\r\n", Transfer(serverPair.nearEnd.Get(), connection.Client(), "+OK hi\r\n"));
    EXPECT_EQ("STAT\r\n", Transfer(connection.Client(), serverPair.nearEnd.Get(), "STAT\r\n"));

    connection.CloseClient();
    EXPECT_TRUE(WaitForClose(serverPair.nearEnd.Get()));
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

TEST_F(SpineTest, DisconnectAllBreaksSessionsInRegistrationOrderAndLateComers)
{
    Listener server;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<platform::ScopedSocket> serverSides;
    for (int i = 0; i < 3; ++i) {
        connections.push_back(std::make_unique<Connection>(server.Address()));
        serverSides.push_back(server.Accept());
        ASSERT_TRUE(serverSides.back().Valid());
    }

    std::atomic<bool> allDone{false};
    std::uint64_t disconnectReturnedAt = 0;
    std::thread disconnecter([&] {
        Module::Get().DisconnectAll();
        disconnectReturnedAt = platform::MonotonicMs();
        allDone = true;
    });
    // A session that registers while the others are being broken.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    connections.push_back(std::make_unique<Connection>(server.Address()));
    disconnecter.join();

    for (auto& connection : connections) ASSERT_TRUE(connection->Done());
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_LE(connections[i - 1]->ReturnedAt(), connections[i]->ReturnedAt()) << "session " << i;
    for (auto& connection : connections) {
        EXPECT_LE(connection->ReturnedAt(), disconnectReturnedAt);
        EXPECT_EQ(0, connection->Join());
    }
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

} // namespace
