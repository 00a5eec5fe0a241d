// The session's close-once guarantee and early disconnects, in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/ProxySession.h"
#include "platform/Clock.h"
#include "tests/support/FailingAllocation.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

using namespace testing_support;

namespace {

class ProxySessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartSockets();
        ScriptedHost::Get().Reset();
        info = MakeConnectionInfo();
    }
    HostFunctionTable* Table() { return ScriptedHost::Get().Table(); }
    ProxyConnectionInfo info;
};

TEST_F(ProxySessionTest, PassThroughInitializeNeverCallsTheHost)
{
    CProxySession session;
    EXPECT_TRUE(session.Initialize(Table(), &info, true));
    EXPECT_TRUE(ScriptedHost::Get().Calls().empty());
}

TEST_F(ProxySessionTest, DisconnectBeforeCreateEndsCreateWithoutConnecting)
{
    Listener server;
    SocketPair client = MakeSocketPair();
    CProxySession session;
    ASSERT_TRUE(session.Initialize(Table(), &info, true));
    session.Disconnect(); // nothing to close yet, but remembered

    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, session.Create(client.farEnd.Release(), server.Address().Get(), server.Address().length));
    EXPECT_LT(platform::MonotonicMs() - start, 1000u);
    EXPECT_FALSE(server.Accept(200).Valid()) << "connected although disconnected";
    EXPECT_TRUE(ScriptedHost::Get().Calls().empty());

    session.Disconnect();
    EXPECT_TRUE(WaitForClose(client.nearEnd.Get()));
}

// Disconnect from several threads at once while the relay runs, and again
// from the relay's own thread afterwards: every socket is closed exactly
// once. A second close would hit the sockets opened right after, which the
// system hands the same numbers.
TEST_F(ProxySessionTest, ConcurrentDisconnectsCloseEachSocketOnce)
{
    for (int round = 0; round < 40; ++round) {
        SocketPair client = MakeSocketPair();
        SocketPair server = MakeSocketPair();
        CProxySession session;
        ASSERT_TRUE(session.Initialize(Table(), &info, true));
        std::atomic<bool> relayEnded{false};
        std::thread relay([&] {
            session.Create(client.farEnd.Release(), server.farEnd.Release());
            relayEnded = true;
            session.Disconnect();
        });
        ASSERT_TRUE(SendAll(client.nearEnd.Get(), "ping"));
        ASSERT_EQ("ping", ReadExactly(server.nearEnd.Get(), 4));

        std::vector<std::thread> breakers;
        for (int i = 0; i < 3; ++i)
            breakers.emplace_back([&] {
                for (int j = 0; j < 5; ++j) session.Disconnect();
            });
        for (auto& t : breakers) t.join();
        relay.join();
        EXPECT_TRUE(relayEnded);
        EXPECT_TRUE(WaitForClose(client.nearEnd.Get(), 2000));
        EXPECT_TRUE(WaitForClose(server.nearEnd.Get(), 2000));
        session.Disconnect();

        // Fresh sockets, very likely on the numbers just freed, must work.
        SocketPair fresh = MakeSocketPair();
        ASSERT_TRUE(SendAll(fresh.nearEnd.Get(), "fresh"));
        ASSERT_EQ("fresh", ReadExactly(fresh.farEnd.Get(), 5)) << "round " << round;
    }
}

// Without the memory for the socket pair, Create fails with
// kErrorOutOfMemory, and the sockets it was given are closed all the same:
// the host takes them for closed once the session has ended.
TEST_F(ProxySessionTest, CreateWithoutMemoryForThePairClosesTheSocketsItWasGiven)
{
    for (bool twoSockets : {true, false}) {
        SCOPED_TRACE(twoSockets ? "client and server socket" : "client socket and server address");
        Listener listener;
        SocketPair client = MakeSocketPair();
        SocketPair server = MakeSocketPair();
        CProxySession session;
        ASSERT_TRUE(session.Initialize(Table(), &info, true));

        FailAllocations(1);
        const int result = twoSockets ? session.Create(client.farEnd.Release(), server.farEnd.Release())
                                      : session.Create(client.farEnd.Release(), listener.Address().Get(),
                                                       listener.Address().length);
        EXPECT_EQ(1, FailedAllocations()) << "the pair's allocation did not fail";
        EXPECT_EQ(kErrorOutOfMemory, result);
        EXPECT_TRUE(WaitForClose(client.nearEnd.Get(), 2000)) << "the client socket was left open";
        if (twoSockets)
            EXPECT_TRUE(WaitForClose(server.nearEnd.Get(), 2000)) << "the server socket was left open";
        else
            EXPECT_FALSE(listener.Accept(200).Valid()) << "connected without a pair";
        session.Disconnect();
    }
}

} // namespace
