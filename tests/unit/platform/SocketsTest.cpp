/*
 * Exercises the platform layer's socket functions over real loopback connections. The base fixture
 * starts the socket layer and a listener on a port the system picks; Connect makes a pair from it,
 * and StartPendingConnect a connect that does not finish. Later fixtures add a SocketWake, which
 * lets another thread end a wait, and run the same checks for both kinds of wake. A socket used
 * with a wake is passed to Forget before it is closed or made blocking, and wakes and listener go
 * before SocketsCleanup. Time checks use wide margins: about the full time for a time-out, well
 * under it for a wait that was ended.
 */
#include "platform/Sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace {

using namespace platform;

// AF_INET has the same number on every target we build for.
constexpr int kIpv4Family = 2;

// Uses the steady clock, which a change of the system time does not move. The cast cuts off
// fractions: 299.9 ms count as 299.
long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Gives each test a started socket layer and a blocking listener with a queue of four.
class PlatformSocketsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SocketsStartup());
        // Port 0 asks the system for a free port, so tests running side by side do not collide.
        // The number it chose is read back into m_port.
        ASSERT_TRUE(ResolveAddress("127.0.0.1", 0, &m_loopback));
        m_listener.Reset(SocketListen(m_loopback, 4));
        ASSERT_TRUE(m_listener.Valid()) << SocketLastError();
        m_port = SocketLocalPort(m_listener.Get());
        ASSERT_GT(m_port, 0);
    }
    void TearDown() override
    {
        // The listener closes while the socket layer is still up; SocketsCleanup has to come last.
        m_listener.Reset();
        SocketsCleanup();
    }

    SocketAddress ListenerAddress() const
    {
        SocketAddress address;
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand
        // in a function that returns one.
        EXPECT_TRUE(ResolveAddress("127.0.0.1", m_port, &address));
        return address;
    }

    // A connected pair over loopback: client and the server's accepted end.
    void Connect(ScopedSocket* client, ScopedSocket* server)
    {
        SocketAddress address = ListenerAddress();
        client->Reset(SocketCreate(SocketAddressFamily(address.Get())));
        ASSERT_TRUE(client->Valid());
        // A blocking connect finishes once the connection is in the listener's queue, before
        // anyone accepts it. That is why one thread can do both ends in this order.
        ASSERT_EQ(0, SocketConnect(client->Get(), address.Get(), address.length)) << SocketLastError();
        server->Reset(SocketAccept(m_listener.Get()));
        ASSERT_TRUE(server->Valid()) << SocketLastError();
    }

    // Gathers data until count bytes are there, since TCP may deliver them in pieces. It returns
    // fewer when the peer closes or an error comes, and may return more, as each receive asks for
    // up to 512. On a blocking socket it waits for as long as the peer stays silent.
    static std::string ReceiveExactly(SOCKET s, size_t count)
    {
        std::string got;
        char buffer[512];
        while (got.size() < count) {
            int n = SocketRecv(s, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // A connect that stays pending: to a listener whose queue is full and
    // that never accepts. Skips the test where the system refuses such a
    // connect at once instead.
    void StartPendingConnect(ScopedSocket* connecting)
    {
        m_stalled.Reset(SocketListen(m_loopback, 1));
        ASSERT_TRUE(m_stalled.Valid()) << SocketLastError();
        SocketAddress address;
        ASSERT_TRUE(ResolveAddress("127.0.0.1", SocketLocalPort(m_stalled.Get()), &address));
        // Nobody accepts from this queue of one, so the first few connects fill it and the last of
        // the nine is the one expected to hang.
        for (int i = 0; i < 9; ++i) {
            ScopedSocket s(SocketCreate(SocketAddressFamily(address.Get())));
            ASSERT_TRUE(s.Valid());
            ASSERT_EQ(0, SocketSetBlocking(s.Get(), false));
            // The result is left unread: on a non-blocking socket a connect in progress comes back
            // as an error.
            SocketConnect(s.Get(), address.Get(), address.length);
            // The earlier sockets stay open in the vector to keep their places in the queue.
            m_fillers.push_back(std::move(s));
        }
        *connecting = std::move(m_fillers.back());
        m_fillers.pop_back();
        // A result of 0 means that the connect was still undecided after 300 ms, which is what the
        // callers need. The skip leaves just this helper, so a test body that calls it has to ask
        // IsSkipped() itself.
        int error = 0;
        if (SocketWaitConnect(connecting->Get(), 300, &error) != 0)
            GTEST_SKIP() << "this system does not stall connects to a full queue";
    }

    SocketAddress m_loopback;
    ScopedSocket m_listener;
    int m_port = 0;
    // This listener is not accepted from while a connect is meant to hang, and m_fillers holds the
    // connects that keep its queue full.
    ScopedSocket m_stalled;
    std::vector<ScopedSocket> m_fillers;
};

// A scan command the host starts must hold none of the module's sockets.
TEST_F(PlatformSocketsTest, SocketsTheModuleMakesAreNotInherited)
{
    ScopedSocket s(SocketCreate(kIpv4Family));
    ASSERT_NE(INVALID_SOCKET, s.Get());
    EXPECT_FALSE(SocketInherited(s.Get()));
}

TEST_F(PlatformSocketsTest, ClosedPeerSelectsReadableWithNothingWaiting)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    // Closing the client is an event for the server too: its socket turns readable although no
    // byte will come.
    client.Reset();

    SOCKET s = server.Get();
    bool ready = false;
    ASSERT_EQ(1, SocketSelectRead(&s, &ready, 1, 5, 0));
    EXPECT_TRUE(ready);
    // Starts at 99, so the 0 expected below has to be written by the call.
    unsigned long waiting = 99;
    ASSERT_EQ(0, SocketBytesReadable(s, &waiting));
    EXPECT_EQ(0u, waiting);
    char byte;
    // Readable with 0 bytes waiting and a receive of 0 together mean that the peer has closed.
    EXPECT_EQ(0, SocketRecv(s, &byte, 1));
}

TEST_F(PlatformSocketsTest, SelectTimesOutWhenNothingArrives)
{
    ScopedSocket client, server;
    Connect(&client, &server);

    SOCKET sockets[2] = {client.Get(), server.Get()};
    // Both start as true, so a time-out has to clear the flags and not just leave them.
    bool ready[2] = {true, true};
    auto start = std::chrono::steady_clock::now();
    // The time is given as seconds and microseconds: 0 and 300000 make 300 ms. The lower bound of
    // 250 leaves room for coarse timers, the upper one for a busy machine.
    EXPECT_EQ(0, SocketSelectRead(sockets, ready, 2, 0, 300000));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);
    EXPECT_FALSE(ready[0]);
    EXPECT_FALSE(ready[1]);
}

TEST_F(PlatformSocketsTest, SelectReportsOnlyTheSocketWithData)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    ASSERT_EQ(4, SocketSend(client.Get(), "+OK\n", 4));

    SOCKET sockets[2] = {client.Get(), server.Get()};
    // Each flag starts as the opposite of what is expected, so both must be written.
    bool ready[2] = {true, false};
    ASSERT_EQ(1, SocketSelectRead(sockets, ready, 2, 5, 0));
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);
    unsigned long waiting = 0;
    ASSERT_EQ(0, SocketBytesReadable(server.Get(), &waiting));
    EXPECT_EQ(4u, waiting);
}

TEST_F(PlatformSocketsTest, SelectOnAClosedHandleFails)
{
    // Held as a bare handle, because a ScopedSocket would close it a second time.
    SOCKET s = SocketCreate(kIpv4Family);
    ASSERT_NE(INVALID_SOCKET, s);
    ASSERT_EQ(0, SocketClose(s));
    bool ready = false;
    // A closed handle must come back as an error, not as a time-out or as readable.
    EXPECT_EQ(SOCKET_ERROR, SocketSelectRead(&s, &ready, 1, 0, 100000));
    EXPECT_NE(0, SocketLastError());
}

TEST_F(PlatformSocketsTest, DataMakesTheRoundTrip)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    ASSERT_EQ(0, SocketSetNoDelay(client.Get(), true));

    const std::string command = "RETR 1\r\n";
    ASSERT_EQ(static_cast<int>(command.size()), SocketSend(client.Get(), command.data(), static_cast<int>(command.size())));
    EXPECT_EQ(command, ReceiveExactly(server.Get(), command.size()));

    // 20000 letters and the five closing bytes make 20005, many times the 512 that ReceiveExactly
    // takes at once.
    std::string reply(20000, 'x');
    reply += "\r\n.\r\n";
    size_t sent = 0;
    // One send may take a part of the data, so the loop goes on from where the last one stopped.
    // Nobody reads meanwhile: the socket buffers have to hold the whole reply.
    while (sent < reply.size()) {
        int n = SocketSend(server.Get(), reply.data() + sent, static_cast<int>(reply.size() - sent));
        ASSERT_GT(n, 0) << SocketLastError();
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(reply, ReceiveExactly(client.Get(), reply.size()));
}

// The host keeps a handle of its own to a socket the module closes.
TEST_F(PlatformSocketsTest, ADuplicateOutlivesTheOriginalAndItsShutdownEndsTheConnection)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    ScopedSocket copy(SocketDuplicate(server.Get()));
    ASSERT_TRUE(copy.Valid()) << SocketLastError();
    // A duplicate is a handle with a number of its own, which is why closing server below does not
    // take it along.
    EXPECT_NE(copy.Get(), server.Get());
    EXPECT_FALSE(SocketInherited(copy.Get()));

    server.Reset(); // the original is gone; its number may be given to another
    const std::string late = "+OK still here\r\n";
    ASSERT_EQ(static_cast<int>(late.size()), SocketSend(copy.Get(), late.data(), static_cast<int>(late.size())));
    EXPECT_EQ(late, ReceiveExactly(client.Get(), late.size()));

    // A shutdown acts on the connection and not on one handle, so the client reads the end
    // although copy is still open.
    ASSERT_EQ(0, SocketShutdown(copy.Get()));
    char byte = 0;
    EXPECT_EQ(0, SocketRecv(client.Get(), &byte, 1)) << "the peer reads the end";
    EXPECT_EQ(INVALID_SOCKET, SocketDuplicate(INVALID_SOCKET));
}

// What the idle time-out reads; Wine keeps no such count, Linux always does.
TEST_F(PlatformSocketsTest, AByteCountGrowsWithWhatIsReceivedAndAcknowledged)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    // The first query decides whether the system counts at all; where it does not, the test ends
    // here.
    std::uint64_t start = 0;
    if (!SocketByteCount(server.Get(), &start)) {
        EXPECT_EQ(PathSeparator(), '\\') << "the POSIX port counts every TCP socket's bytes";
        GTEST_SKIP() << "this system keeps no count of a socket's bytes";
    }
    EXPECT_EQ(start, 0u) << "nothing passed yet";
    const std::string command = "LIST\r\n";
    ASSERT_EQ(6, SocketSend(client.Get(), command.data(), 6));
    ASSERT_EQ(command, ReceiveExactly(server.Get(), 6));
    // The server receives 6 bytes and sends 1000, so its count has to arrive at 1006 once the
    // client has acknowledged them.
    const std::string answer(1000, 'a');
    ASSERT_EQ(1000, SocketSend(server.Get(), answer.data(), 1000));
    ASSERT_EQ(answer, ReceiveExactly(client.Get(), 1000));
    // The acknowledgement of the answer may come a moment after the data.
    std::uint64_t bytes = 0;
    // Start of the polling below, which asks every 10 ms and gives up after 10 seconds, so a count
    // that stays short fails the test instead of hanging it.
    const auto started = std::chrono::steady_clock::now();
    while (SocketByteCount(server.Get(), &bytes) && bytes < 1006 && MsSince(started) < 10000) SleepMs(10);
    EXPECT_EQ(bytes, 1006u);
    EXPECT_FALSE(SocketByteCount(INVALID_SOCKET, &bytes));
    // An unconnected socket may refuse the query or answer it, but an answer has to be 0.
    ScopedSocket unconnected(SocketCreate(kIpv4Family));
    std::uint64_t none = 0;
    if (SocketByteCount(unconnected.Get(), &none)) {
        EXPECT_EQ(none, 0u);
    }
}

TEST_F(PlatformSocketsTest, PeekedDataStaysForTheNextReceive)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    // The length of 6 is given because the literal contains a null byte, at which a plain C string
    // would end.
    const std::string hello = std::string("\x16\x03\x01\x00\x05\x01", 6) + "rest";
    ASSERT_EQ(static_cast<int>(hello.size()), SocketSend(client.Get(), hello.data(), static_cast<int>(hello.size())));
    bool ready = false;
    SOCKET s = server.Get();
    ASSERT_EQ(1, SocketSelectRead(&s, &ready, 1, 10, 0));
    char first[6] = {};
    // Loopback may deliver in parts: what is there is a prefix.
    const int got = SocketPeekData(server.Get(), first, sizeof(first));
    ASSERT_GT(got, 0) << SocketLastError();
    // Compares as many bytes as the peek returned: with got at 3, the first three of hello.
    EXPECT_EQ(hello.substr(0, static_cast<std::size_t>(got)), std::string(first, static_cast<std::size_t>(got)));
    EXPECT_EQ(hello, ReceiveExactly(server.Get(), hello.size())) << "the peek took bytes away";
    // Nothing is waiting now and the socket blocks, so a peek for zero bytes has to return without
    // waiting for data.
    EXPECT_EQ(0, SocketPeekData(server.Get(), first, 0));
    client.Reset();
    ASSERT_EQ(1, SocketSelectRead(&s, &ready, 1, 10, 0));
    EXPECT_EQ(0, SocketPeekData(server.Get(), first, sizeof(first))) << "an orderly close peeks as 0";
}

TEST_F(PlatformSocketsTest, SendToAClosedPeerFailsWithoutEndingTheProcess)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    server.Reset();

    // The first sends may still be taken; once the peer has answered with a
    // reset, a send fails (and on POSIX must raise no SIGPIPE).
    int result = 0;
    // Up to 200 tries with 10 ms between them give the peer's reset about two seconds to arrive.
    for (int i = 0; i < 200 && result != SOCKET_ERROR; ++i) {
        result = SocketSend(client.Get(), "NOOP\r\n", 6);
        if (result != SOCKET_ERROR) SleepMs(10);
    }
    EXPECT_EQ(SOCKET_ERROR, result);
    // Read right after the loop and kept, because a later socket call could replace the code.
    const int error = SocketLastError();
    EXPECT_NE(0, error);
    // A caller that took this error for "would block" would wait for room on a connection that is
    // gone.
    EXPECT_FALSE(SocketWouldBlock(error)) << error;
}

// A peer that does not read: a non-blocking send runs into "would block",
// the writable wait times out, and once the peer reads it reports room.
TEST_F(PlatformSocketsTest, WritableWaitFollowsThePeersReading)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    ASSERT_EQ(1, SocketWaitWritable(client.Get(), 1000)) << "a fresh connection has room";

    // Non-blocking, or the loop below would hang in a send as soon as the queue is full.
    ASSERT_EQ(0, SocketSetBlocking(client.Get(), false));
    const std::string chunk(65536, 'w');
    long long queued = 0;
    int error = 0;
    // Ends at the first refused send. The limit of 100000 rounds, about 6.5 GB, just keeps the
    // loop finite.
    for (int i = 0; i < 100000; ++i) {
        int n = SocketSend(client.Get(), chunk.data(), static_cast<int>(chunk.size()));
        if (n == SOCKET_ERROR) {
            error = SocketLastError();
            break;
        }
        queued += n;
    }
    // Fails as well if the loop ran out without an error, because error is then still 0.
    ASSERT_TRUE(SocketWouldBlock(error)) << "after " << queued << " bytes: " << error;
    ASSERT_GT(queued, 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, SocketWaitWritable(client.Get(), 300));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);

    // The peer reads what it can; room comes back within the deadline.
    ASSERT_EQ(0, SocketSetBlocking(server.Get(), false));
    // One MiB, so that a round empties the peer's side in few receives.
    std::vector<char> sink(1 << 20);
    int writable = 0;
    // 200 rounds of 50 ms allow about ten seconds for the room to come back, as the system may
    // report it some time after the peer has read.
    for (int round = 0; round < 200 && writable == 0; ++round) {
        // Reads until nothing is left; the non-blocking mode set above ends this loop with an
        // error instead of a wait.
        while (SocketRecv(server.Get(), sink.data(), static_cast<int>(sink.size())) > 0) {
        }
        writable = SocketWaitWritable(client.Get(), 50);
    }
    EXPECT_EQ(1, writable);
}

TEST_F(PlatformSocketsTest, WritableWaitOnAClosedHandleFails)
{
    SOCKET s = SocketCreate(kIpv4Family);
    ASSERT_NE(INVALID_SOCKET, s);
    ASSERT_EQ(0, SocketClose(s));
    // An error and not 0, so a caller does not mistake a dead handle for a slow peer.
    EXPECT_EQ(SOCKET_ERROR, SocketWaitWritable(s, 100));
}

// After a shutdown the wait does not hang: it reports the socket ready, and
// the send that follows fails with an error that is no "would block".
TEST_F(PlatformSocketsTest, WritableWaitAfterShutdownEndsAndTheSendFails)
{
    ScopedSocket client, server;
    Connect(&client, &server);
    ASSERT_EQ(0, SocketSetBlocking(client.Get(), false));
    ASSERT_EQ(0, SocketShutdown(client.Get()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, SocketWaitWritable(client.Get(), 5000));
    // Well below the 5000 ms allowed, so the wait was ended by the shutdown and not by its time.
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(SOCKET_ERROR, SocketSend(client.Get(), "x", 1));
    EXPECT_FALSE(SocketWouldBlock(SocketLastError())) << SocketLastError();
}

TEST_F(PlatformSocketsTest, NonBlockingConnectToAListenerCompletes)
{
    SocketAddress address = ListenerAddress();
    ScopedSocket client(SocketCreate(SocketAddressFamily(address.Get())));
    ASSERT_TRUE(client.Valid());
    ASSERT_EQ(0, SocketSetBlocking(client.Get(), false));
    // On loopback the connect may be finished at once; an error is accepted only if it says that
    // the connect is under way.
    if (SocketConnect(client.Get(), address.Get(), address.length) == SOCKET_ERROR) {
        ASSERT_TRUE(SocketConnectInProgress(SocketLastError())) << SocketLastError();
    }

    // Starts at -1, so the 0 that stands for success has to be stored by the wait.
    int error = -1;
    ASSERT_EQ(1, SocketWaitConnect(client.Get(), 10000, &error));
    EXPECT_EQ(0, error);
    ScopedSocket server(SocketAccept(m_listener.Get()));
    EXPECT_TRUE(server.Valid());
    ASSERT_EQ(0, SocketSetBlocking(client.Get(), true));
    ASSERT_EQ(2, SocketSend(client.Get(), "ok", 2));
    EXPECT_EQ("ok", ReceiveExactly(server.Get(), 2));
}

TEST_F(PlatformSocketsTest, NonBlockingConnectToAClosedPortIsRefused)
{
    SocketAddress address = ListenerAddress();
    // The address is taken first. With the listener closed, its port is one that nobody listens
    // on.
    m_listener.Reset();

    ScopedSocket client(SocketCreate(SocketAddressFamily(address.Get())));
    ASSERT_TRUE(client.Valid());
    ASSERT_EQ(0, SocketSetBlocking(client.Get(), false));
    int error = 0;
    if (SocketConnect(client.Get(), address.Get(), address.length) == SOCKET_ERROR) {
        error = SocketLastError();
        if (SocketConnectInProgress(error)) {
            // A refused connect has ended too, so the wait returns 1, and the reason is in error.
            // A caller has to look at both.
            ASSERT_EQ(1, SocketWaitConnect(client.Get(), 10000, &error));
        }
    } else {
        FAIL() << "connected to a port nobody listens on";
    }
    EXPECT_NE(0, error);
}

// How a disconnect ends a relay: Linux wakes the wait on the shutdown,
// Windows and Wine on the close; either way the wait ends long before its
// time-out.
TEST_F(PlatformSocketsTest, ShutdownAndCloseFromAnotherThreadEndABlockedSelect)
{
    ScopedSocket client, server;
    Connect(&client, &server);

    // A copy of the handle, since server gives its own away below while the thread goes on using
    // this one.
    const SOCKET s = server.Get();
    std::atomic<bool> selecting{false};
    int result = 0;
    long long elapsed = 0;
    std::thread relay([&] {
        bool ready = false;
        selecting = true;
        auto start = std::chrono::steady_clock::now();
        result = SocketSelectRead(&s, &ready, 1, 20, 0);
        elapsed = MsSince(start);
    });
    while (!selecting) SleepMs(1);
    // The flag is set just before the select; the pause gives the thread time to be inside it when
    // the shutdown comes.
    SleepMs(100);
    EXPECT_EQ(0, SocketShutdown(s));
    // Release hands the handle over, so that the ScopedSocket does not close the same number again
    // at the end of the test.
    EXPECT_EQ(0, SocketClose(server.Release()));
    // result and elapsed are plain variables written by the thread; they may be read once it has
    // been joined.
    relay.join();
    EXPECT_NE(0, result) << "the wait ran into its time-out";
    EXPECT_LT(elapsed, 10000);
}

// The waits a disconnect must reach, each over sockets that stay silent (or
// a send queue that stays full, or a connect that stays pending), with a
// wake of each kind: one signalled from another thread ends the wait at
// once, one signalled before ends every later wait at once, and an
// unsignalled one leaves the time-out as it is. A listener and more
// sockets than a wake keeps events for are the waits that Windows cannot
// make on events.
enum class WaitKind { Read, Pause, Writable, Connect, PendingConnect, Relay, RelayPause, Listener, ManySockets };

// One line of the table of waits: the name also becomes the last part of the test's name, kind
// selects the branch in Wait, and wake the way the wake is made.
struct WakeCase {
    const char* name;
    WaitKind kind;
    SocketWake::Kind wake;
};

// GoogleTest finds this function through the argument's type and uses it to print a parameter;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const WakeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Runs the same three tests for each wait in the table. SetUp brings the sockets into a state in
// which the chosen wait cannot end by itself, and Wait then performs it.
class SocketWakeTest : public PlatformSocketsTest, public ::testing::WithParamInterface<WakeCase> {
protected:
    void SetUp() override
    {
        PlatformSocketsTest::SetUp();
        Connect(&m_client, &m_server);
        // Made only now: on Windows it needs the sockets started.
        m_wake.reset(new SocketWake(GetParam().wake));
        ASSERT_TRUE(m_wake->Valid()) << SocketLastError();
        // A socket counts as connected once it can be written to, so a full send queue keeps the
        // connect wait open just as it does the writable one.
        if (GetParam().kind == WaitKind::Writable || GetParam().kind == WaitKind::Connect) FillSendQueue();
        if (GetParam().kind == WaitKind::PendingConnect) StartPendingConnect(&m_connecting);
        if (GetParam().kind == WaitKind::ManySockets) {
            // Two sockets here and four from the loop make six in one wait.
            m_many = {m_server.Get(), m_client.Get()};
            for (int i = 0; i < 2; ++i) {
                m_others.emplace_back();
                m_others.emplace_back();
                // The pointers are taken after both elements were added, as a growing vector moves
                // its elements. m_many may keep its entries, because it stores handles and not
                // addresses.
                Connect(&m_others[m_others.size() - 2], &m_others.back());
                m_many.push_back(m_others[m_others.size() - 2].Get());
                m_many.push_back(m_others.back().Get());
            }
        }
    }
    void TearDown() override
    {
        // Null when SetUp stopped before making the wake. Otherwise the wake has to let go of the
        // sockets first, then be destroyed, and then the base class may end the socket layer.
        if (m_wake) {
            for (SOCKET s : {m_server.Get(), m_client.Get(), m_connecting.Get()}) m_wake->Forget(s);
            for (const ScopedSocket& s : m_others) m_wake->Forget(s.Get());
        }
        m_wake.reset();
        PlatformSocketsTest::TearDown();
    }

    // One wait of the case's kind for up to timeoutMs.
    int Wait(int timeoutMs)
    {
        const SOCKET s = m_server.Get();
        const SOCKET listener = m_listener.Get();
        bool ready = false;
        // Eight flags cover the six sockets of the largest wait.
        bool readyMany[8] = {};
        int error = 0;
        const SOCKET pair[2] = {m_server.Get(), m_client.Get()};
        // Asks for data on the first socket and for nothing on the second, as a relay does while
        // one direction is held back.
        const unsigned want[2] = {kSocketReadable, 0};
        const unsigned none[2] = {0, 0};
        unsigned got[2] = {0, 0};
        switch (GetParam().kind) {
        case WaitKind::Read:
            // Splits the time: 300 ms become 0 seconds and 300000 microseconds, 20000 ms become 20
            // seconds and 0.
            return SocketSelectRead(&s, &ready, 1, timeoutMs / 1000, (timeoutMs % 1000) * 1000L, m_wake.get());
        case WaitKind::Pause:
            // No sockets at all, so this is a plain pause that the time or the wake can end.
            return SocketSelectRead(nullptr, nullptr, 0, timeoutMs / 1000, (timeoutMs % 1000) * 1000L, m_wake.get());
        case WaitKind::Writable:
            return SocketWaitWritable(m_client.Get(), timeoutMs, m_wake.get());
        case WaitKind::Connect:
            return SocketWaitConnect(m_client.Get(), timeoutMs, &error, m_wake.get());
        case WaitKind::PendingConnect:
            // The last argument is a socket to watch besides the connect. The server's end stays
            // silent here, so it does not end the wait.
            return SocketWaitConnect(m_connecting.Get(), timeoutMs, &error, m_wake.get(), m_server.Get());
        case WaitKind::Listener:
            return SocketSelectRead(&listener, &ready, 1, timeoutMs / 1000, (timeoutMs % 1000) * 1000L, m_wake.get());
        case WaitKind::ManySockets:
            return SocketSelectRead(m_many.data(), readyMany, static_cast<int>(m_many.size()), timeoutMs / 1000,
                                    (timeoutMs % 1000) * 1000L, m_wake.get());
        case WaitKind::Relay:
            return SocketWait(pair, want, got, 2, timeoutMs, m_wake.get());
        case WaitKind::RelayPause:
            // Watches two sockets for nothing: this wait too can end by the wake or by its time.
            return SocketWait(pair, none, got, 2, timeoutMs, m_wake.get());
        }
        return SOCKET_ERROR;
    }

    // Sends without a reader until the system refuses more. The client stays non-blocking
    // afterwards, and nobody reads, so its queue remains full for the whole test.
    void FillSendQueue()
    {
        ASSERT_EQ(0, SocketSetBlocking(m_client.Get(), false));
        const std::string chunk(65536, 'w');
        int error = 0;
        for (int i = 0; i < 100000 && error == 0; ++i)
            if (SocketSend(m_client.Get(), chunk.data(), static_cast<int>(chunk.size())) == SOCKET_ERROR)
                error = SocketLastError();
        ASSERT_TRUE(SocketWouldBlock(error)) << error;
    }

    ScopedSocket m_client, m_server;
    ScopedSocket m_connecting;
    // Three pairs in all, silent: more than a wake keeps events for.
    std::vector<ScopedSocket> m_others;
    // Bare handles for the call to SocketSelectRead; the ScopedSockets above own them.
    std::vector<SOCKET> m_many;
    // A pointer, so that the wake can be made after the sockets are started and destroyed before
    // they are ended.
    std::unique_ptr<SocketWake> m_wake;
};

// The counterpart of the two signal tests: it shows that the case's wait does not end by itself,
// without which being woken would prove little.
TEST_P(SocketWakeTest, UnsignalledTheWaitRunsItsTime)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Wait(300));
    EXPECT_GE(MsSince(start), 250);
}

TEST_P(SocketWakeTest, ASignalFromAnotherThreadEndsTheWaitAtOnce)
{
    std::atomic<bool> waiting{false};
    int result = 0;
    long long elapsed = 0;
    std::thread waiter([&] {
        waiting = true;
        auto start = std::chrono::steady_clock::now();
        result = Wait(20000);
        elapsed = MsSince(start);
    });
    while (!waiting) SleepMs(1);
    // Lets the thread get from setting its flag into the wait. If it is slower than that, the
    // result is the same, because a signal given before a wait ends it too.
    SleepMs(200);
    EXPECT_TRUE(m_wake->Signal());
    waiter.join();
    EXPECT_EQ(kWaitWoken, result);
    // Half of the 20 seconds the wait was given, so a slow machine passes and a missed signal does
    // not.
    EXPECT_LT(elapsed, 10000) << "the wait ran into its time-out";
}

TEST_P(SocketWakeTest, OnceSignalledEveryLaterWaitEndsAtOnce)
{
    EXPECT_TRUE(m_wake->Signal());
    // Signalling twice must succeed as well, since several threads may want to end the same waits.
    EXPECT_TRUE(m_wake->Signal());
    // Three waits in a row show that a wait does not use the signal up: there is no way back to
    // the unsignalled state in these tests.
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kWaitWoken, Wait(20000)) << "wait " << i;
        EXPECT_LT(MsSince(start), 10000) << "wait " << i;
    }
}

constexpr SocketWake::Kind kOwn = SocketWake::Kind::OwnHandle;
constexpr SocketWake::Kind kThrough = SocketWake::Kind::ThroughSockets;

// Gives the suites that take the bare wake kind readable test names instead of numbers.
std::string WakeKindName(const ::testing::TestParamInfo<SocketWake::Kind>& c)
{
    return c.param == kOwn ? "OwnHandle" : "ThroughSockets";
}

// Nine kinds of wait for each of the two kinds of wake, 18 cases. The names must differ and
// consist of letters and digits, as GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Waits, SocketWakeTest,
    ::testing::Values(WakeCase{"SelectRead", WaitKind::Read, kOwn}, WakeCase{"Pause", WaitKind::Pause, kOwn},
                      WakeCase{"Writable", WaitKind::Writable, kOwn}, WakeCase{"Connect", WaitKind::Connect, kOwn},
                      WakeCase{"PendingConnect", WaitKind::PendingConnect, kOwn},
                      WakeCase{"Relay", WaitKind::Relay, kOwn}, WakeCase{"RelayPause", WaitKind::RelayPause, kOwn},
                      WakeCase{"Listener", WaitKind::Listener, kOwn},
                      WakeCase{"ManySockets", WaitKind::ManySockets, kOwn},
                      WakeCase{"SelectReadThroughSockets", WaitKind::Read, kThrough},
                      WakeCase{"PauseThroughSockets", WaitKind::Pause, kThrough},
                      WakeCase{"WritableThroughSockets", WaitKind::Writable, kThrough},
                      WakeCase{"ConnectThroughSockets", WaitKind::Connect, kThrough},
                      WakeCase{"PendingConnectThroughSockets", WaitKind::PendingConnect, kThrough},
                      WakeCase{"RelayThroughSockets", WaitKind::Relay, kThrough},
                      WakeCase{"RelayPauseThroughSockets", WaitKind::RelayPause, kThrough},
                      WakeCase{"ListenerThroughSockets", WaitKind::Listener, kThrough},
                      WakeCase{"ManySocketsThroughSockets", WaitKind::ManySockets, kThrough}),
    [](const ::testing::TestParamInfo<WakeCase>& c) { return c.param.name; });

// A wake through the sockets: one signal ends every wait on it at once (a
// relay and two keep-alive waits of one session), and touches no socket
// that no wait is on.
class ThroughSocketsWakeTest : public PlatformSocketsTest {
protected:
    // Two pairs, so that one wait can span two connections and another can share a socket with it.
    void SetUp() override
    {
        PlatformSocketsTest::SetUp();
        Connect(&m_client, &m_server);
        Connect(&m_otherClient, &m_otherServer);
        m_wake.reset(new SocketWake(SocketWake::Kind::ThroughSockets));
        ASSERT_TRUE(m_wake->Valid());
    }
    void TearDown() override
    {
        // The four sockets are still open at this point; they are closed when the fixture object
        // itself goes.
        if (m_wake)
            for (SOCKET s : {m_client.Get(), m_server.Get(), m_otherClient.Get(), m_otherServer.Get()}) m_wake->Forget(s);
        m_wake.reset();
        PlatformSocketsTest::TearDown();
    }

    ScopedSocket m_client, m_server, m_otherClient, m_otherServer;
    std::unique_ptr<SocketWake> m_wake;
};

TEST_F(ThroughSocketsWakeTest, OneSignalEndsEveryWaitOnTheWake)
{
    std::atomic<int> waiting{0};
    // Each thread writes its own element, and the test reads them after the joins, so no lock is
    // needed.
    int results[3] = {0, 0, 0};
    long long elapsed[3] = {0, 0, 0};
    auto timed = [&](int index, const std::function<int()>& wait) {
        // index and wait are copied, since they end when timed returns while the thread runs on.
        // The counters and arrays live in the test body and can be taken by reference.
        return std::thread([&, index, wait] {
            ++waiting;
            auto start = std::chrono::steady_clock::now();
            results[index] = wait();
            elapsed[index] = MsSince(start);
        });
    };
    // m_otherServer is also what the second wait watches, so two waits are on the same socket when
    // the signal comes.
    const SOCKET pair[2] = {m_server.Get(), m_otherServer.Get()};
    const unsigned want[2] = {kSocketReadable, kSocketReadable};
    std::thread relay = timed(0, [&] {
        unsigned got[2];
        return SocketWait(pair, want, got, 2, 20000, m_wake.get());
    });
    std::thread answer = timed(1, [&] {
        const SOCKET s = m_otherServer.Get();
        bool ready = false;
        return SocketSelectRead(&s, &ready, 1, 20, 0, m_wake.get());
    });
    // This wait has no socket through which it could be woken, and it must still end with the
    // others.
    std::thread pause = timed(2, [&] { return SocketSelectRead(nullptr, nullptr, 0, 20, 0, m_wake.get()); });
    while (waiting < 3) SleepMs(1);
    SleepMs(200);
    EXPECT_TRUE(m_wake->Signal());
    relay.join();
    answer.join();
    pause.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kWaitWoken, results[i]) << "wait " << i;
        EXPECT_LT(elapsed[i], 10000) << "wait " << i << " ran into its time-out";
    }
    EXPECT_EQ(INVALID_SOCKET, m_wake->Get()) << "a handle of its own";
    // Both outcomes are allowed, and the wake says which applies: either the peers read an end, or
    // the connections still work in both directions.
    if (m_wake->SignalShutsDownSockets()) {
        // The waits' sockets were shut down: their peers read the end.
        EXPECT_EQ("", ReceiveExactly(m_client.Get(), 1));
    } else {
        // The signal was the wake's event alone: the connection goes on.
        for (SOCKET s : {m_server.Get(), m_otherServer.Get()}) {
            // The sockets have to be forgotten before they can be made blocking, which
            // ReceiveExactly needs in order to wait for its bytes.
            m_wake->Forget(s);
            ASSERT_EQ(0, SocketSetBlocking(s, true));
        }
        ASSERT_EQ(4, SocketSend(m_client.Get(), "ping", 4));
        EXPECT_EQ("ping", ReceiveExactly(m_server.Get(), 4));
        ASSERT_EQ(4, SocketSend(m_otherServer.Get(), "pong", 4));
        EXPECT_EQ("pong", ReceiveExactly(m_otherClient.Get(), 4));
    }
}

TEST_F(ThroughSocketsWakeTest, ASignalLeavesSocketsNoWaitIsOnAlone)
{
    bool ready = false;
    const SOCKET s = m_server.Get();
    // 50000 microseconds, long enough for a real wait. It has timed out before the signal is
    // given, so the wake must no longer count the socket among those being waited on.
    EXPECT_EQ(0, SocketSelectRead(&s, &ready, 1, 0, 50000, m_wake.get())) << "a wait that has ended";
    EXPECT_TRUE(m_wake->Signal());
    // The wake is still signalled, so the wait ends at once, but without harm to the connection,
    // as the exchange below shows.
    EXPECT_EQ(kWaitWoken, SocketSelectRead(&s, &ready, 1, 5, 0, m_wake.get()));
    m_wake->Forget(m_server.Get());
    ASSERT_EQ(0, SocketSetBlocking(m_server.Get(), true));
    ASSERT_EQ(4, SocketSend(m_client.Get(), "ping", 4));
    EXPECT_EQ("ping", ReceiveExactly(m_server.Get(), 4));
    ASSERT_EQ(4, SocketSend(m_server.Get(), "pong", 4));
    EXPECT_EQ("pong", ReceiveExactly(m_client.Get(), 4));
}

// A connect wait with a wake of either kind tells what one without a wake
// tells: a connect that completes, one that is refused, and a watched
// socket that becomes readable (data, or its peer's close) while the
// connect is still pending.
class ConnectWaitTest : public PlatformSocketsTest, public ::testing::WithParamInterface<SocketWake::Kind> {
protected:
    // Makes the wake alone; each test starts its own connect, since the tests differ in how it
    // ends.
    void SetUp() override
    {
        PlatformSocketsTest::SetUp();
        m_wake.reset(new SocketWake(GetParam()));
        ASSERT_TRUE(m_wake->Valid()) << SocketLastError();
    }
    void TearDown() override
    {
        if (m_wake)
            for (SOCKET s : {m_connecting.Get(), m_client.Get(), m_server.Get()}) m_wake->Forget(s);
        m_wake.reset();
        PlatformSocketsTest::TearDown();
    }

    // A non-blocking connect to the address: 0 once done, else the error
    // that says it is in progress.
    int StartConnect(const SocketAddress& address)
    {
        // Reset also closes the socket of an earlier connect. The new one is non-blocking, so the
        // caller gets the connect while it is still open.
        m_connecting.Reset(SocketCreate(SocketAddressFamily(address.Get())));
        EXPECT_TRUE(m_connecting.Valid());
        EXPECT_EQ(0, SocketSetBlocking(m_connecting.Get(), false));
        if (SocketConnect(m_connecting.Get(), address.Get(), address.length) == 0) return 0;
        // Nothing may come between the failed connect and this line, as another socket call could
        // replace the code.
        return SocketLastError();
    }

    ScopedSocket m_connecting, m_client, m_server;
    std::unique_ptr<SocketWake> m_wake;
};

TEST_P(ConnectWaitTest, ACompletedConnectIsTold)
{
    const int started = StartConnect(ListenerAddress());
    int error = -1;
    // Loopback may finish the connect at once. There is then nothing to wait for, and the error
    // counts as 0.
    if (started == 0) {
        error = 0;
    } else {
        ASSERT_TRUE(SocketConnectInProgress(started)) << started;
        ASSERT_EQ(1, SocketWaitConnect(m_connecting.Get(), 10000, &error, m_wake.get()));
    }
    EXPECT_EQ(0, error);
    // A wait after the end tells it again.
    EXPECT_EQ(1, SocketWaitConnect(m_connecting.Get(), 10000, &error, m_wake.get()));
    ScopedSocket accepted(SocketAccept(m_listener.Get()));
    EXPECT_TRUE(accepted.Valid());
    // The wake has to let go of the socket before it can be made blocking.
    m_wake->Forget(m_connecting.Get());
    ASSERT_EQ(0, SocketSetBlocking(m_connecting.Get(), true));
    ASSERT_EQ(2, SocketSend(m_connecting.Get(), "ok", 2));
    EXPECT_EQ("ok", ReceiveExactly(accepted.Get(), 2));
}

TEST_P(ConnectWaitTest, ARefusedConnectIsTold)
{
    // Taken while the listener still exists; the port in it is then closed on purpose.
    const SocketAddress address = ListenerAddress();
    m_listener.Reset();
    const int started = StartConnect(address);
    ASSERT_NE(0, started) << "connected to a port nobody listens on";
    // An immediate refusal is already the error looked for. If the connect is in progress instead,
    // the wait replaces this value.
    int error = started;
    if (SocketConnectInProgress(started)) {
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(1, SocketWaitConnect(m_connecting.Get(), 20000, &error, m_wake.get()));
        EXPECT_LT(MsSince(begin), 10000);
    }
    EXPECT_NE(0, error);
}

TEST_P(ConnectWaitTest, AWatchedSocketReadableFirstIsTold)
{
    Connect(&m_client, &m_server);
    StartPendingConnect(&m_connecting);
    // StartPendingConnect may have skipped from inside the helper, which does not end this body.
    if (IsSkipped()) return;
    int error = 0;
    // 0 with both sides quiet: neither the connect nor the watched socket has anything to tell
    // yet.
    EXPECT_EQ(0, SocketWaitConnect(m_connecting.Get(), 200, &error, m_wake.get(), m_server.Get())) << "silent";
    std::thread sender([&] {
        SleepMs(150);
        SocketSend(m_client.Get(), "x", 1);
    });
    auto begin = std::chrono::steady_clock::now();
    // 2 says that the watched socket became readable before the connect ended, as 1 would say that
    // the connect did.
    EXPECT_EQ(2, SocketWaitConnect(m_connecting.Get(), 20000, &error, m_wake.get(), m_server.Get())) << "data";
    EXPECT_LT(MsSince(begin), 10000);
    sender.join();
    EXPECT_EQ(2, SocketWaitConnect(m_connecting.Get(), 20000, &error, m_wake.get(), m_server.Get()))
        << "the data is still there";
    // Takes the byte away, since the next 2 has to come from the close and not from data that was
    // left.
    EXPECT_EQ("x", ReceiveExactly(m_server.Get(), 1));
    std::thread closer([&] {
        SleepMs(150);
        m_client.Reset();
    });
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(2, SocketWaitConnect(m_connecting.Get(), 20000, &error, m_wake.get(), m_server.Get())) << "closed";
    EXPECT_LT(MsSince(begin), 10000);
    closer.join();
    // Without the watched socket the same connect still times out, so the results above did not
    // come from the connect.
    EXPECT_EQ(0, SocketWaitConnect(m_connecting.Get(), 200, &error, m_wake.get())) << "still pending";
}

// A pending connect that ends during the wait: taken once the listener's
// queue has room (at the system's next try, within seconds), or refused
// once the listener is gone.
TEST_P(ConnectWaitTest, APendingConnectThatEndsDuringTheWaitIsTold)
{
    // Both ends of a pending connect: accepted after all, and refused because its listener has
    // gone.
    for (const bool taken : {true, false}) {
        StartPendingConnect(&m_connecting);
        if (IsSkipped()) return;
        // Only this connect is left to try again.
        m_fillers.clear();
        // Keeps the accepted connections open until the wait has been judged. It is declared
        // outside the thread and joined below before it goes.
        std::vector<ScopedSocket> accepted;
        std::thread ender([&] {
            SleepMs(200);
            if (!taken) {
                m_stalled.Reset();
                return;
            }
            // Non-blocking, so that the accept loop ends when the queue is empty instead of
            // waiting for more.
            ASSERT_EQ(0, SocketSetBlocking(m_stalled.Get(), false));
            for (ScopedSocket s(SocketAccept(m_stalled.Get())); s.Valid(); s.Reset(SocketAccept(m_stalled.Get())))
                accepted.push_back(std::move(s));
        });
        int error = -1;
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(1, SocketWaitConnect(m_connecting.Get(), 20000, &error, m_wake.get())) << "taken " << taken;
        // A wider limit than elsewhere, still short of the 20 seconds given: after a full queue
        // the system tries again in its own time.
        EXPECT_LT(MsSince(begin), 15000) << "taken " << taken;
        // Ties the outcome to the round: error must be 0 exactly when the connection was taken.
        EXPECT_EQ(taken, error == 0) << "error " << error;
        ender.join();
        // Forgotten before it is closed, because the system may give the same handle number to a
        // socket of the next round.
        m_wake->Forget(m_connecting.Get());
        m_connecting.Reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Wakes, ConnectWaitTest, ::testing::Values(kOwn, kThrough),
                         WakeKindName);

TEST(SocketWakeKindTest, OnlyAWakeOfItsOwnHandleHoldsOne)
{
    ASSERT_TRUE(SocketsStartup());
    {
        // The inner block destroys both wakes before SocketsCleanup runs.
        const SocketWake own(SocketWake::Kind::OwnHandle);
        const SocketWake through(SocketWake::Kind::ThroughSockets);
        ASSERT_TRUE(own.Valid());
        ASSERT_TRUE(through.Valid());
        EXPECT_NE(INVALID_SOCKET, own.Get());
        // A wake through the sockets is valid without a handle, so Valid() and not Get() tells
        // whether a wake was made.
        EXPECT_EQ(INVALID_SOCKET, through.Get());
        EXPECT_FALSE(own.SignalShutsDownSockets());
    }
    SocketsCleanup();
}

// The read wait with a wake says what select says, whichever way the wait
// is made: the relay's sockets are waited on this way.
class WakeReadTest : public PlatformSocketsTest, public ::testing::WithParamInterface<SocketWake::Kind> {
protected:
    void SetUp() override
    {
        PlatformSocketsTest::SetUp();
        Connect(&m_client, &m_server);
        // Lets a receive on an emptied socket return at once and a send stop at a full queue, both
        // of which the tests use.
        ASSERT_EQ(0, SocketSetBlocking(m_server.Get(), false));
        m_wake.reset(new SocketWake(GetParam()));
        ASSERT_TRUE(m_wake->Valid()) << SocketLastError();
    }
    void TearDown() override
    {
        if (m_wake) m_wake->Forget(m_server.Get());
        m_wake.reset();
        PlatformSocketsTest::TearDown();
    }

    // Waits on the server's end unless another socket is given, as the listener test does. Returns
    // what SocketSelectRead returns: 1 for readable, 0 for a time-out.
    int Wait(int timeoutMs, SOCKET s = INVALID_SOCKET)
    {
        if (s == INVALID_SOCKET) s = m_server.Get();
        bool ready = false;
        return SocketSelectRead(&s, &ready, 1, timeoutMs / 1000, (timeoutMs % 1000) * 1000L, m_wake.get());
    }

    // A single receive of at most size bytes. An empty string stands for nothing there, a close
    // and an error alike.
    std::string ReceiveSome(int size)
    {
        std::vector<char> buffer(static_cast<size_t>(size));
        const int n = SocketRecv(m_server.Get(), buffer.data(), size);
        return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
    }

    ScopedSocket m_client, m_server;
    std::unique_ptr<SocketWake> m_wake;
};

TEST_P(WakeReadTest, ReadableForAsLongAsDataIsLeft)
{
    ASSERT_EQ(3, SocketSend(m_client.Get(), "abc", 3));
    EXPECT_EQ(1, Wait(5000)) << "data sent before the first wait";
    // Nothing new has arrived since the last wait, so the answer has to come from the data that is
    // still unread.
    EXPECT_EQ(1, Wait(5000)) << "nothing read yet";
    // One of three bytes is taken. A wait that reported arrivals alone would now time out with
    // "bc" still waiting.
    EXPECT_EQ("a", ReceiveSome(1));
    EXPECT_EQ(1, Wait(5000)) << "two bytes left";
    EXPECT_EQ("bc", ReceiveSome(16));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Wait(300)) << "read dry";
    EXPECT_GE(MsSince(start), 250);
}

TEST_P(WakeReadTest, DataArrivingDuringTheWaitEndsIt)
{
    // Repeated because each wait must be ready for new data again after the last was read.
    for (int round = 0; round < 3; ++round) {
        std::thread sender([&] {
            SleepMs(150);
            SocketSend(m_client.Get(), "x", 1);
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(1, Wait(20000)) << "round " << round;
        EXPECT_LT(MsSince(start), 10000) << "round " << round;
        sender.join();
        EXPECT_EQ("x", ReceiveSome(16)) << "round " << round;
    }
}

TEST_P(WakeReadTest, AClosedPeerStaysReadable)
{
    ASSERT_EQ(4, SocketSend(m_client.Get(), "last", 4));
    ASSERT_EQ(0, SocketShutdown(m_client.Get()));
    EXPECT_EQ(1, Wait(5000));
    EXPECT_EQ("last", ReceiveExactly(m_server.Get(), 4));
    char byte;
    EXPECT_EQ(0, SocketRecv(m_server.Get(), &byte, 1)) << "the orderly close";
    // The end of a connection is no data that can be used up, so each later wait has to tell it
    // again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, Wait(5000)) << "wait " << i << " after the close was read";
}

TEST_P(WakeReadTest, EveryReadySocketIsTold)
{
    ScopedSocket otherClient, otherServer;
    Connect(&otherClient, &otherServer);
    const SOCKET both[2] = {m_server.Get(), otherServer.Get()};
    bool ready[2] = {true, true};
    // Both flags start as true and nothing was sent, so this wait also shows that a time-out
    // clears them.
    EXPECT_EQ(0, SocketSelectRead(both, ready, 2, 0, 300000, m_wake.get()));

    ASSERT_EQ(1, SocketSend(otherClient.Get(), "2", 1));
    ASSERT_EQ(1, SocketSelectRead(both, ready, 2, 5, 0, m_wake.get()));
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);

    // The second keeps its byte; the first gets one too: both are told.
    ASSERT_EQ(1, SocketSend(m_client.Get(), "1", 1));
    // The first byte may arrive a little later than the second socket's, which is ready already.
    // The loop repeats the wait until one call reports both.
    for (int i = 0; i < 100 && !(ready[0] && ready[1]); ++i) {
        SocketSelectRead(both, ready, 2, 5, 0, m_wake.get());
        SleepMs(10);
    }
    EXPECT_TRUE(ready[0]);
    EXPECT_TRUE(ready[1]);
    EXPECT_EQ(2, SocketSelectRead(both, ready, 2, 5, 0, m_wake.get()));
    // TearDown forgets m_server alone, and this socket is closed at the end of the test body, so
    // it has to be forgotten here.
    m_wake->Forget(otherServer.Get());
}

// A send queue filled up waits for room until the peer reads, each time anew.
TEST_P(WakeReadTest, AWaitForRoomEndsOnceThePeerReads)
{
    const std::string chunk(65536, 'r');
    // The second round fills the queue again and shows that a wait for room works after an earlier
    // one has ended.
    for (int round = 0; round < 2; ++round) {
        long long queued = 0;
        int error = 0;
        for (int i = 0; i < 100000 && error == 0; ++i) {
            const int n = SocketSend(m_server.Get(), chunk.data(), static_cast<int>(chunk.size()));
            if (n == SOCKET_ERROR)
                error = SocketLastError();
            else
                queued += n;
        }
        ASSERT_TRUE(SocketWouldBlock(error)) << error;
        EXPECT_EQ(0, SocketWaitWritable(m_server.Get(), 300, m_wake.get())) << "round " << round << ": nobody reads";

        // Reads as many bytes as were queued, so after the join nothing of the chunk letters is
        // left in front of the "z" below.
        std::thread reader([&] { ReceiveExactly(m_client.Get(), static_cast<size_t>(queued)); });
        auto start = std::chrono::steady_clock::now();
        int waited = 0;
        // A room seen before the last send may end one wait early; the send
        // then tells.
        for (int tries = 0; tries < 3 && waited != 1; ++tries) waited = SocketWaitWritable(m_server.Get(), 20000, m_wake.get());
        EXPECT_EQ(1, waited) << "round " << round;
        EXPECT_LT(MsSince(start), 10000) << "round " << round;
        reader.join();
        // Room was reported, so a send has to be taken, and the client must read exactly this
        // byte.
        EXPECT_EQ(1, SocketSend(m_server.Get(), "z", 1)) << "round " << round;
        EXPECT_EQ("z", ReceiveExactly(m_client.Get(), 1)) << "round " << round;
    }
}

TEST_P(WakeReadTest, AForgottenSocketCanBeMadeBlockingAgain)
{
    // A wait has to come first, since it is what ties the socket to the wake.
    EXPECT_EQ(0, Wait(50));
    m_wake->Forget(m_server.Get());
    ASSERT_EQ(0, SocketSetBlocking(m_server.Get(), true)) << SocketLastError();
    ASSERT_EQ(2, SocketSend(m_client.Get(), "ok", 2));
    EXPECT_EQ("ok", ReceiveExactly(m_server.Get(), 2)) << "a blocking receive";
}

TEST_P(WakeReadTest, AListenersPendingConnectionIsTold)
{
    const SOCKET listener = m_listener.Get();
    EXPECT_EQ(0, Wait(100, listener));
    SocketAddress address = ListenerAddress();
    ScopedSocket client(SocketCreate(SocketAddressFamily(address.Get())));
    // The blocking connect returns once the connection is queued, so it is there when the wait
    // begins.
    ASSERT_EQ(0, SocketConnect(client.Get(), address.Get(), address.length));
    EXPECT_EQ(1, Wait(5000, listener));
    ScopedSocket accepted(SocketAccept(listener));
    EXPECT_TRUE(accepted.Valid());
    // The accept has emptied the queue, so the listener must fall silent again.
    EXPECT_EQ(0, Wait(100, listener));
}

INSTANTIATE_TEST_SUITE_P(Wakes, WakeReadTest, ::testing::Values(kOwn, kThrough),
                         WakeKindName);

TEST_F(PlatformSocketsTest, AcceptedSocketInheritsNonBlockingMode)
{
    ASSERT_EQ(0, SocketSetBlocking(m_listener.Get(), false));
    // With an empty queue the non-blocking accept fails at once, where a blocking one would hang
    // the test.
    EXPECT_EQ(INVALID_SOCKET, SocketAccept(m_listener.Get()));
    EXPECT_TRUE(SocketConnectInProgress(SocketLastError())) << "would block: " << SocketLastError();

    SocketAddress address = ListenerAddress();
    ScopedSocket client(SocketCreate(SocketAddressFamily(address.Get())));
    ASSERT_EQ(0, SocketConnect(client.Get(), address.Get(), address.length));
    SOCKET listener = m_listener.Get();
    bool ready = false;
    // Makes sure the connection is in the queue before the accept, which would fail on a listener
    // that does not block.
    ASSERT_EQ(1, SocketSelectRead(&listener, &ready, 1, 5, 0));
    ScopedSocket server(SocketAccept(listener));
    ASSERT_TRUE(server.Valid()) << SocketLastError();

    char byte;
    // Nobody set the accepted socket's mode. If it blocked, this receive would wait for ever, as
    // the client sends nothing.
    EXPECT_EQ(SOCKET_ERROR, SocketRecv(server.Get(), &byte, 1));
    const int error = SocketLastError();
    // The code for "would block" satisfies this check as well as SocketWouldBlock, and both have
    // to hold for it.
    EXPECT_TRUE(SocketConnectInProgress(error)) << "would block: " << error;
    EXPECT_TRUE(SocketWouldBlock(error)) << error;
}

TEST(PlatformResolveAddressTest, NumericAndNamedAddresses)
{
    ASSERT_TRUE(SocketsStartup());
    SocketAddress address;
    ASSERT_TRUE(ResolveAddress("127.0.0.1", 110, &address));
    EXPECT_EQ(kIpv4Family, SocketAddressFamily(address.Get()));
    // 16 is the size of an IPv4 socket address; the IPv6 one below has 28.
    EXPECT_EQ(16, address.length);
    // sin_port follows the family, in network order.
    EXPECT_EQ(0, address.bytes[2]);
    EXPECT_EQ(110, address.bytes[3]);

    ASSERT_TRUE(ResolveAddress("localhost", 995, &address));
    EXPECT_EQ(kIpv4Family, SocketAddressFamily(address.Get()));
    // Network order puts the high byte first: 995 is 3 times 256 plus 227, so the bytes are 3 and
    // 227.
    EXPECT_EQ(995 >> 8, address.bytes[2]);
    EXPECT_EQ(995 & 0xFF, address.bytes[3]);

    ASSERT_TRUE(ResolveAddress("::1", 110, &address));
    EXPECT_NE(kIpv4Family, SocketAddressFamily(address.Get()));
    EXPECT_EQ(28, address.length);

    // Ports end at 65535. Cut to 16 bits, 70000 would turn into 4464, so it has to be refused.
    EXPECT_FALSE(ResolveAddress("127.0.0.1", 70000, &address));
    EXPECT_FALSE(ResolveAddress("127.0.0.1", -1, &address));
    SocketsCleanup();
}

TEST_F(PlatformSocketsTest, PeerAddressNamesBothEndsNumerically)
{
    ScopedSocket client;
    ScopedSocket server;
    Connect(&client, &server);
    const std::string seen = SocketPeerAddress(server.Get());
    ASSERT_EQ(0u, seen.find("127.0.0.1:")) << seen;
    EXPECT_GT(std::stoi(seen.substr(10)), 0) << seen;
    EXPECT_EQ("127.0.0.1:" + std::to_string(m_port), SocketPeerAddress(client.Get()));
    EXPECT_EQ("?", SocketPeerAddress(m_listener.Get())) << "a listener has no peer";
}

TEST(PlatformListenBacklogTest, TheSystemsLargestBacklogIsUsable)
{
    ASSERT_TRUE(SocketsStartup());
    const int backlog = MaxListenBacklog();
    EXPECT_GE(backlog, 128);
    SocketAddress address;
    ASSERT_TRUE(ResolveAddress("127.0.0.1", 0, &address));
    // The value has to work as an argument and not just look large: a listener is opened with it.
    ScopedSocket listener(SocketListen(address, backlog));
    EXPECT_TRUE(listener.Valid()) << SocketLastError();
    SocketsCleanup();
}

} // namespace

namespace {

// A local socket where the system has them: bound, connected and used like
// a TCP one. Where there are none, no address is made.
TEST(PlatformLocalSocketTest, ConnectsWhereSupportedAndRefusesOverlongPaths)
{
    SocketAddress address;
    // 205 characters do not fit into the address of a local socket, and a path cut short would
    // name another socket.
    EXPECT_FALSE(LocalSocketAddress(("/tmp/" + std::string(200, 's')).c_str(), &address));
    EXPECT_FALSE(LocalSocketAddress("", &address));
    const std::string path = "/tmp/veda-local-" + std::to_string(CurrentProcessId()) + ".sock";
    const bool made = LocalSocketAddress(path.c_str(), &address);
    // An address can be made exactly where the system supports local sockets. A valid path must
    // not fail for another reason.
    ASSERT_EQ(made, LocalSocketsSupported());
    if (!made) return;

    ASSERT_TRUE(SocketsStartup());
    ScopedSocket listener(SocketListen(address, 4));
    ASSERT_TRUE(listener.Valid()) << SocketLastError();
    ScopedSocket client(SocketCreate(SocketAddressFamily(address.Get())));
    ASSERT_TRUE(client.Valid());
    ASSERT_EQ(SocketConnect(client.Get(), address.Get(), address.length), 0) << SocketLastError();
    ScopedSocket server(SocketAccept(listener.Get()));
    ASSERT_TRUE(server.Valid());
    ASSERT_EQ(SocketSend(client.Get(), "ping", 4), 4);
    char got[4] = {};
    EXPECT_EQ(SocketRecv(server.Get(), got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    // Closing a local listener leaves its name in the file system, so the test deletes it.
    std::remove(path.c_str());
}

} // namespace
