// The socket pair's checked send and its stop-aware waits, on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/ProxySockets.h"
#include "platform/Clock.h"
#include "tests/support/Loopback.h"

using namespace testing_support;

namespace {

// A pair whose local side is the far end of a loopback connection; the test
// holds the near end. The pair does not close its sockets, the fixture does.
class ProxySocketsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartSockets();
        SocketPair pair = MakeSocketPair();
        peer = std::move(pair.nearEnd);
        moduleEnd = std::move(pair.farEnd);
    }
    void TearDown() override
    {
        if (sockets) {
            sockets->CloseSockets();
            sockets.reset();
            moduleEnd.Release();
        }
        moduleEnd.Reset();
        peer.Reset();
    }
    CProxySockets& Pair()
    {
        if (!sockets) sockets.reset(new CProxySockets(moduleEnd.Get()));
        return *sockets;
    }
    // Stops the pair from another thread after a pause, and tells when.
    std::thread StopLater(int afterMs, std::atomic<std::uint64_t>* stoppedAt)
    {
        return std::thread([this, afterMs, stoppedAt] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            *stoppedAt = platform::MonotonicMs();
            sockets->RequestStop();
        });
    }

    platform::ScopedSocket peer;
    platform::ScopedSocket moduleEnd;
    std::unique_ptr<CProxySockets> sockets;
};

// A host may hand over a socket in either mode; every byte arrives, in order,
// even though the reader takes its time.
TEST_F(ProxySocketsTest, SendDeliversEveryByteWhateverTheSocketsMode)
{
    for (bool handedNonBlocking : {false, true}) {
        SCOPED_TRACE(handedNonBlocking ? "non-blocking" : "blocking");
        TearDown();
        SetUp();
        ASSERT_EQ(0, platform::SocketSetBlocking(moduleEnd.Get(), !handedNonBlocking));
        const std::string data = RandomBytes((4u << 20) + 5, 7);
        std::string received;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the sender fill the buffers
            received = ReadExactly(peer.Get(), data.size(), 30000);
        });
        // What the peer does not take at once waits in the queue, and a
        // flush sends it as the reader makes room.
        EXPECT_EQ(static_cast<int>(data.size()), Pair().Send(CProxySockets::LOCAL, data.data(), static_cast<int>(data.size())));
        EXPECT_EQ(1, Pair().Flush(CProxySockets::LOCAL, 30000));
        EXPECT_EQ(0u, Pair().Queued(CProxySockets::LOCAL));
        reader.join();
        EXPECT_EQ(data.size(), received.size());
        EXPECT_TRUE(received == data) << "bytes differ";
    }
}

TEST_F(ProxySocketsTest, SendToAClosedPeerReturnsMinusOne)
{
    peer.Reset();
    const std::string chunk(65536, 'c');
    int result = 0;
    for (int i = 0; i < 400 && result != -1; ++i) {
        result = Pair().SendToLocal(chunk.data(), static_cast<int>(chunk.size()));
        ASSERT_TRUE(result == -1 || result == static_cast<int>(chunk.size())) << "partial result " << result;
        if (result != -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(-1, result);
}

// The peer never reads: a send never waits, what the peer did not take is
// queued, and a flush waits for room until the stop request, then gives up
// with -1 within about a slice.
TEST_F(ProxySocketsTest, SendToAPeerThatDoesNotReadEndsOnStop)
{
    const std::string data(64u << 20, 's');
    Pair();
    const std::uint64_t sendStart = platform::MonotonicMs();
    EXPECT_EQ(static_cast<int>(data.size()), Pair().SendToLocal(data.data(), static_cast<int>(data.size())));
    EXPECT_LT(platform::MonotonicMs() - sendStart, 2000u) << "the send waited for the peer";
    EXPECT_GT(Pair().Queued(CProxySockets::LOCAL), 0u);
    EXPECT_EQ(0, Pair().Flush(CProxySockets::LOCAL, 200));
    std::atomic<std::uint64_t> stoppedAt{0};
    std::thread stopper = StopLater(500, &stoppedAt);
    const int result = Pair().Flush(CProxySockets::LOCAL, -1);
    const std::uint64_t returnedAt = platform::MonotonicMs();
    stopper.join();
    EXPECT_EQ(-1, result);
    ASSERT_NE(0u, stoppedAt.load()) << "returned before the stop";
    EXPECT_LT(returnedAt - stoppedAt, 1000u);
}

TEST_F(ProxySocketsTest, SendAfterAStopRequestSendsNothing)
{
    Pair().RequestStop();
    EXPECT_EQ(-1, Pair().SendToLocal("+OK\r\n", 5));
    EXPECT_EQ("", ReadUntilClosed(peer.Get(), 2000));
}

struct ReadableCase {
    const char* name;
    bool peerSends;
    bool peerCloses;
    bool stopFirst;
    int timeoutMs;
    int expected;
    int minimumMs; // how long the wait must at least have taken
};

TEST_F(ProxySocketsTest, WaitReadableTellsDataSilenceCloseAndStop)
{
    const ReadableCase cases[] = {
        {"data waiting", true, false, false, 5000, 1, 0},
        {"silence", false, false, false, 300, 0, 250},
        {"zero time-out", false, false, false, 0, 0, 0},
        {"peer closed", false, true, false, 5000, 1, 0},
        {"stop requested", true, false, true, 5000, -1, 0},
    };
    for (const ReadableCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.peerSends) {
            ASSERT_TRUE(SendAll(peer.Get(), "+OK\r\n"));
        }
        if (c.peerCloses) peer.Reset();
        if (c.stopFirst) Pair().RequestStop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // data or close has arrived
        const std::uint64_t start = platform::MonotonicMs();
        EXPECT_EQ(c.expected, Pair().WaitReadable(CProxySockets::LOCAL, c.timeoutMs));
        const std::uint64_t took = platform::MonotonicMs() - start;
        EXPECT_GE(took, static_cast<std::uint64_t>(c.minimumMs));
        EXPECT_LT(took, 3000u);
    }
}

TEST_F(ProxySocketsTest, WaitReadableEndsOnAStopFromAnotherThread)
{
    Pair();
    std::atomic<std::uint64_t> stoppedAt{0};
    std::thread stopper = StopLater(300, &stoppedAt);
    const int result = Pair().WaitReadable(CProxySockets::LOCAL, 20000);
    const std::uint64_t returnedAt = platform::MonotonicMs();
    stopper.join();
    EXPECT_EQ(-1, result);
    ASSERT_NE(0u, stoppedAt.load());
    EXPECT_LT(returnedAt - stoppedAt, 1000u);
}

TEST_F(ProxySocketsTest, SendAndReceiveSendsTheRequestAndReadsTheAnswer)
{
    std::thread server([&] {
        if (ReadExactly(peer.Get(), 6) == "NOOP\r\n") SendAll(peer.Get(), "+OK\r\n");
    });
    char buffer[64] = {};
    bool sent = false;
    const int result = Pair().SendAndReceive(CProxySockets::LOCAL, "NOOP\r\n", 6, buffer, sizeof buffer, 5000, &sent);
    server.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(5, result);
    EXPECT_EQ("+OK\r\n", std::string(buffer, 5));
}

// A disconnect must not wait out the keep-alive interval of an unanswered
// NOOP.
TEST_F(ProxySocketsTest, SendAndReceiveEndsOnAStopWhileWaitingForTheAnswer)
{
    Pair();
    std::atomic<std::uint64_t> stoppedAt{0};
    std::thread stopper = StopLater(300, &stoppedAt);
    char buffer[64];
    bool sent = false;
    const int result = Pair().SendAndReceive(CProxySockets::LOCAL, "NOOP\r\n", 6, buffer, sizeof buffer, 20000, &sent);
    const std::uint64_t returnedAt = platform::MonotonicMs();
    stopper.join();
    EXPECT_TRUE(sent);
    EXPECT_LE(result, 0);
    ASSERT_NE(0u, stoppedAt.load());
    EXPECT_LT(returnedAt - stoppedAt, 1000u);
    EXPECT_EQ("NOOP\r\n", ReadExactly(peer.Get(), 6));
}

// A send delay is a pause that a disconnect cuts short.
TEST_F(ProxySocketsTest, PauseRunsItsTimeUnlessAStopComes)
{
    std::uint64_t start = platform::MonotonicMs();
    EXPECT_TRUE(Pair().Pause(300));
    EXPECT_GE(platform::MonotonicMs() - start, 280u);

    std::atomic<std::uint64_t> stoppedAt{0};
    std::thread stopper = StopLater(300, &stoppedAt);
    const bool paused = Pair().Pause(20000);
    const std::uint64_t returnedAt = platform::MonotonicMs();
    stopper.join();
    EXPECT_FALSE(paused);
    ASSERT_NE(0u, stoppedAt.load());
    EXPECT_LT(returnedAt - stoppedAt, 1000u);
    start = platform::MonotonicMs();
    EXPECT_FALSE(Pair().Pause(20000)) << "a later pause after the stop";
    EXPECT_LT(platform::MonotonicMs() - start, 1000u);
}

// The receive itself tells that the peer has gone; data before the close
// still comes first.
TEST_F(ProxySocketsTest, ReceiveTellsAClosedPeerAfterItsLastBytes)
{
    ASSERT_TRUE(SendAll(peer.Get(), "+OK bye\r\n"));
    peer.Reset();
    ASSERT_EQ(1, Pair().WaitReadable(CProxySockets::LOCAL, 5000));
    char buffer[64];
    EXPECT_EQ(9, Pair().ReceiveFromLocal(buffer, sizeof buffer));
    EXPECT_FALSE(Pair().PeerClosed(CProxySockets::LOCAL));
    ASSERT_EQ(1, Pair().WaitReadable(CProxySockets::LOCAL, 5000));
    EXPECT_EQ(0, Pair().ReceiveFromLocal(buffer, sizeof buffer));
    EXPECT_TRUE(Pair().PeerClosed(CProxySockets::LOCAL));
    EXPECT_EQ(0, Pair().ReceiveFromLocal(buffer, sizeof buffer));
}

// Both sides readable in one wait: what the server's bytes start may forbid
// reading the client, and the relay then leaves the client's bytes unread
// in that same pass (a worker may own the session's state meanwhile).
TEST(ProxySocketsDispatch, ASideTheListenerStopsWantingInThePassIsNotRead)
{
    StartSockets();
    SocketPair client = MakeSocketPair();
    SocketPair server = MakeSocketPair();
    CProxySockets pair(client.farEnd.Get(), server.farEnd.Get());

    struct Listener : CProxySockets::IProxySocketsListener {
        CProxySockets* pair = nullptr;
        bool serverRead = false;
        int clientReads = 0;
        void OnRemote() override
        {
            char buffer[64];
            serverRead = pair->ReceiveFromRemote(buffer, sizeof buffer) > 0;
        }
        void OnLocal() override
        {
            char buffer[64];
            if (pair->ReceiveFromLocal(buffer, sizeof buffer) > 0) ++clientReads;
        }
        bool WantsToRead(int side) override { return side == CProxySockets::REMOTE || !serverRead; }
    } listener;
    listener.pair = &pair;
    pair.SetListener(&listener);

    ASSERT_TRUE(SendAll(server.nearEnd.Get(), "+OK message follows\r\n"));
    ASSERT_TRUE(SendAll(client.nearEnd.Get(), "RETR 2\r\n"));
    // Until both are readable, a pass may see only one of them.
    for (int i = 0; i < 100 && (pair.WaitReadable(CProxySockets::LOCAL, 50) != 1 ||
                                pair.WaitReadable(CProxySockets::REMOTE, 50) != 1);
         ++i) {
    }
    ASSERT_GT(pair.SelectAndDispatch(), 0);
    EXPECT_TRUE(listener.serverRead);
    EXPECT_EQ(0, listener.clientReads) << "the client was read after the listener stopped wanting it";

    pair.CloseSockets();
    client.farEnd.Release();
    server.farEnd.Release();
}

} // namespace
