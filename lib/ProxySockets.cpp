#include "lib/ProxySockets.h"

#include <algorithm>

#include "Common/srclib/DebugLog.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace {

// Nagle and delayed ACK would hold the short lines the relay writes (a
// termination line after a body, a keep-alive line) for tens of ms.
void DisableNagle(SOCKET s)
{
    if (s != INVALID_SOCKET) platform::SocketSetNoDelay(s, true);
}

// The pair's sockets are non-blocking for as long as it holds them: a
// blocking send to a peer that stops reading cannot be broken on Windows,
// not even by a shutdown. A socket that refuses fails its first wait.
void MakeNonBlocking(SOCKET s)
{
    if (s != INVALID_SOCKET) platform::SocketSetBlocking(s, false);
}

} // namespace

CProxySockets::CProxySockets(SOCKET localSocket)
    : m_Sockets{localSocket, INVALID_SOCKET}, m_Deadlines(RelayDeadlines::Current())
{
    DisableNagle(localSocket);
    MakeNonBlocking(localSocket);
}

CProxySockets::CProxySockets(SOCKET localSocket, SOCKET remoteSocket)
    : m_Sockets{localSocket, remoteSocket}, m_Deadlines(RelayDeadlines::Current())
{
    DisableNagle(localSocket);
    DisableNagle(remoteSocket);
    MakeNonBlocking(localSocket);
    MakeNonBlocking(remoteSocket);
}

CProxySockets::~CProxySockets()
{
    CloseSockets();
}

SOCKET CProxySockets::CreateRemoteSocket(const sockaddr* address)
{
    SOCKET s = platform::SocketCreate(platform::SocketAddressFamily(address));
    if (s == INVALID_SOCKET)
        DEBUG_LOG(Error, "[CProxySockets] socket error (%d)", platform::SocketLastError());
    else
        DEBUG_LOG(Trace, "[CProxySockets] socket success (%08x)", static_cast<unsigned>(s));
    return s;
}

int CProxySockets::ConnectRemote(SOCKET remoteSocket, const sockaddr* address, int length)
{
    {
        RareSingleLock hold(&m_HandleLock);
        m_Sockets[REMOTE] = remoteSocket;
    }
    DisableNagle(remoteSocket);

    // The connect runs non-blocking, so that a disconnect-all never waits
    // for an unreachable server, a server that never answers is given up
    // after the connect deadline, and a client that leaves meanwhile ends
    // the attempt at once; the socket stays non-blocking for the relay,
    // whose sends and receives cope with that.
    int connectError = 0;
    bool connected = false;
    bool clientLeft = false;
    bool timedOut = false;
    if (platform::SocketSetBlocking(remoteSocket, false) == SOCKET_ERROR) {
        connectError = platform::SocketLastError();
    } else if (platform::SocketConnect(remoteSocket, address, length) == 0) {
        connected = true;
    } else {
        connectError = platform::SocketLastError();
        if (platform::SocketConnectInProgress(connectError)) {
            const std::uint64_t start = platform::MonotonicMs();
            // A client that writes before the greeting is still there; its
            // bytes wait for the relay, and it is not watched any more.
            bool watchClient = true;
            while (!StopRequested()) {
                const std::uint64_t waited = platform::MonotonicMs() - start;
                if (waited >= m_Deadlines.connectMs) {
                    timedOut = true;
                    connectError = platform::SocketTimedOutError();
                    break;
                }
                const long left = static_cast<long>(m_Deadlines.connectMs - waited);
                int pendingError = 0;
                const int waitedFor =
                    platform::SocketWaitConnect(remoteSocket, static_cast<int>(WaitSlice(left)), &pendingError,
                                                &m_Wake, watchClient ? m_Sockets[LOCAL] : INVALID_SOCKET);
                if (waitedFor == 0 || waitedFor == platform::kWaitWoken) continue;
                if (waitedFor == 2) {
                    const int peeked = platform::SocketPeek(m_Sockets[LOCAL]);
                    if (peeked > 0 ||
                        (peeked == SOCKET_ERROR && platform::SocketWouldBlock(platform::SocketLastError()))) {
                        watchClient = peeked <= 0;
                        continue;
                    }
                    clientLeft = true;
                    connectError = peeked == 0 ? 0 : platform::SocketLastError();
                    break;
                }
                if (waitedFor == SOCKET_ERROR) {
                    connectError = platform::SocketLastError();
                } else {
                    connectError = pendingError;
                    connected = pendingError == 0;
                }
                break;
            }
        }
    }

    if (platform::SocketSetBlocking(remoteSocket, false) == SOCKET_ERROR) {
        DEBUG_LOG(Error, "[CProxySockets] ioctlsocket error (%d)", platform::SocketLastError());
        return kConnectFailed;
    }
    DEBUG_LOG(Trace, "[CProxySockets] ioctlsocket success");

    if (!connected) {
        if (timedOut)
            DEBUG_LOG(Error, "[CProxySockets] the server did not accept the connection within %u ms",
                      static_cast<unsigned>(m_Deadlines.connectMs));
        if (clientLeft) DEBUG_LOG(Error, "[CProxySockets] the client left while the server was being connected");
        DEBUG_LOG(Error, "[CProxySockets] connect error (%d)", connectError);
        return kConnectFailed;
    }
    DEBUG_LOG(Trace, "[CProxySockets] connect success");
    return 0;
}

int CProxySockets::Run()
{
    while (SelectAndDispatch() >= 0) {
    }
    return 0;
}

long CProxySockets::WaitSlice(long milliseconds) const
{
    return m_Wake.Valid() || milliseconds < kSliceMs ? milliseconds : kSliceMs;
}

bool CProxySockets::SendUntilFull(int index, const char* data, std::size_t length, std::size_t* pSent)
{
    std::size_t sent = 0;
    while (sent < length) {
        const std::size_t chunk = length - sent > 0x40000000u ? 0x40000000u : length - sent;
        const int n = platform::SocketSend(m_Sockets[index], data + sent, static_cast<int>(chunk));
        if (n == SOCKET_ERROR) {
            if (platform::SocketWouldBlock(platform::SocketLastError())) break;
            m_bSendFailed[index].store(true, std::memory_order_release);
            *pSent = sent;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    *pSent = sent;
    return true;
}

bool CProxySockets::FlushQueue(int index)
{
    CByteQueue& queue = m_Queue[index];
    std::size_t sent = 0;
    const bool sendable = SendUntilFull(index, queue.Data(), queue.Size(), &sent);
    if (sent > 0) m_nLastTakenMs[index].store(platform::MonotonicMs(), std::memory_order_relaxed);
    if (sendable) {
        queue.Consume(sent);
    } else {
        queue.Clear();
    }
    m_nQueued[index].store(queue.Size(), std::memory_order_release);
    return sendable;
}

bool CProxySockets::FlushQueues()
{
    for (int index : {REMOTE, LOCAL}) {
        if (Queued(index) == 0) continue;
        RareSingleLock hold(&m_QueueLock[index]);
        if (!FlushQueue(index)) {
            DEBUG_LOG(Error, "[CProxySockets] send error (%d) on the %s side", platform::SocketLastError(),
                      index == LOCAL ? "client" : "server");
            return false;
        }
    }
    return true;
}

bool CProxySockets::Stalled(int index) const
{
    if (Queued(index) == 0) return false;
    const std::uint64_t since = m_nLastTakenMs[index].load(std::memory_order_relaxed);
    return platform::MonotonicMs() - since >= m_Deadlines.peerStallMs;
}

bool CProxySockets::CheckStalls()
{
    for (int index : {LOCAL, REMOTE}) {
        if (!Stalled(index)) continue;
        DEBUG_LOG(Error, "[CProxySockets] the %s took no byte for %u ms: the connection ends",
                  index == LOCAL ? "client" : "server", static_cast<unsigned>(m_Deadlines.peerStallMs));
        return false;
    }
    // After the client's end nobody is left to wait for a server that says
    // nothing more.
    if (m_bEndForwarded && platform::MonotonicMs() - m_nServerHeardMs >= m_Deadlines.peerStallMs) {
        DEBUG_LOG(Error, "[CProxySockets] the server sent nothing for %u ms after the client's end: the connection ends",
                  static_cast<unsigned>(m_Deadlines.peerStallMs));
        return false;
    }
    return true;
}

long CProxySockets::NextWaitMs(long left)
{
    long wait = left;
    const std::uint64_t now = platform::MonotonicMs();
    // Milliseconds until a deadline that runs from since.
    auto until = [&](std::uint64_t since) {
        const std::uint64_t due = since + m_Deadlines.peerStallMs;
        return due > now ? static_cast<long>(due - now) : 0L;
    };
    for (int index : {LOCAL, REMOTE})
        if (Queued(index) != 0) wait = std::min(wait, until(m_nLastTakenMs[index].load(std::memory_order_relaxed)));
    if (m_bEndForwarded) wait = std::min(wait, until(m_nServerHeardMs));
    return wait;
}

void CProxySockets::ForwardEndOfStream()
{
    if (m_bEndForwarded || !PeerClosed(LOCAL) || PeerClosed(REMOTE) || Queued(REMOTE) != 0) return;
    if (m_pListener && m_pListener->HoldsBytesFor(REMOTE)) return;
    m_bEndForwarded = true;
    m_nServerHeardMs = platform::MonotonicMs();
    RareSingleLock hold(&m_HandleLock);
    if (m_Sockets[REMOTE] != INVALID_SOCKET && !m_bShutDown[REMOTE] &&
        platform::SocketShutdownSend(m_Sockets[REMOTE]) == SOCKET_ERROR)
        DEBUG_LOG(Error, "[CProxySockets] shutdown error (%d): the client's end did not reach the server",
                  platform::SocketLastError());
}

void CProxySockets::ServeOutput()
{
    // A few blocks per pass, so that the other direction is looked at too.
    // The next block is made once the last one has gone out, so that what
    // the client has not taken is never copied behind more of the same.
    for (int round = 0; round < 8; ++round) {
        if (!m_pListener || StopRequested() || !m_pListener->HasOutput(LOCAL) || Queued(LOCAL) != 0) return;
        m_pListener->OnRoom(LOCAL);
    }
}

bool CProxySockets::FoundClosed(int index, bool closedBefore, bool stoppedBefore)
{
    // A listener that gave up on the connection during its call has said
    // why; the pass goes on as if its side had not been looked at again.
    const bool lookedAt = closedBefore || stoppedBefore || !StopRequested();
    if (!lookedAt) return false;
    if (PeerClosed(index)) return true;
    if (m_nReceived[index].load(std::memory_order_relaxed) != 0 || !IsClosed(index)) return false;
    m_bPeerClosed[index].store(true, std::memory_order_release);
    return true;
}

int CProxySockets::SelectAndDispatch()
{
    const std::uint64_t waitStart = platform::MonotonicMs();
    unsigned want[2] = {0, 0};
    unsigned ready[2] = {0, 0};
    int result = 0;
    for (;;) {
        if (StopRequested()) return -1;
        if (!FlushQueues()) return -1;
        ServeOutput();
        if (StopRequested()) return -1;
        if (!FlushQueues()) return -1;
        ForwardEndOfStream();

        // The server has gone: what it sent still reaches the client, then
        // the relay ends.
        const bool outputLeft = m_pListener && m_pListener->HasOutput(LOCAL);
        if (PeerClosed(REMOTE) && Queued(LOCAL) == 0 && !outputLeft) {
            DEBUG_LOG(Trace, "Remote socket is already closed (%d)", 1);
            return -1;
        }
        if (!CheckStalls()) return -1;

        const std::uint64_t waited = platform::MonotonicMs() - waitStart;
        const long left = waited < static_cast<std::uint64_t>(kSelectTimeoutMs)
                              ? static_cast<long>(kSelectTimeoutMs - static_cast<long>(waited))
                              : 0;
        int listenerWait = static_cast<int>(left);
        if (m_pListener && !m_pListener->OnPass(&listenerWait)) return -1;
        if (StopRequested()) return -1;
        // Bytes the pass just queued go out before the wait.
        if (!FlushQueues()) return -1;

        long wait = NextWaitMs(left);
        if (listenerWait < wait) wait = listenerWait < 0 ? 0 : listenerWait;
        if (outputLeft && Queued(LOCAL) == 0) wait = 0;
        wait = WaitSlice(wait);

        for (int index : {LOCAL, REMOTE}) {
            want[index] = 0;
            if (MayRead(index)) want[index] |= platform::kSocketReadable;
            if (Queued(index) != 0) want[index] |= platform::kSocketWritable;
        }
        // After a whole wait without a byte the session is idle: what its
        // busy moments touched of the stack goes back before the next one.
        if (m_bIdle) platform::ReleaseUnusedStack();
        m_Lock.Lock();
        result = platform::SocketWait(m_Sockets, want, ready, 2, static_cast<int>(wait), &m_Wake);
        m_Lock.Unlock();
        if (result == platform::kWaitWoken) return -1;
        if (result < 0) {
            DEBUG_LOG(Trace, "select error (%d)", platform::SocketLastError());
            return result;
        }
        m_bIdle = result == 0 && wait >= left;
        if (result > 0) break;
        if (wait >= left) {
            DEBUG_LOG(Trace, "select timeout");
            return 0;
        }
        // A deadline or the listener's own output came first: look again.
    }

    // The listener's own receive tells a closed peer; a side that it did
    // not read is asked directly. What the server's bytes started (a scan,
    // a delivery with the server worker) may forbid reading the client in
    // this very pass: the listener is asked again before each side.
    if ((ready[REMOTE] & platform::kSocketReadable) && MayRead(REMOTE)) {
        m_nReceived[REMOTE].store(0, std::memory_order_relaxed);
        const bool closedBefore = PeerClosed(REMOTE);
        const bool stoppedBefore = StopRequested();
        if (!closedBefore && m_pListener) m_pListener->OnRemote();
        // The rest of the pass is for the client's queue: the server's
        // end is told once that has gone out.
        if (FoundClosed(REMOTE, closedBefore, stoppedBefore)) return result;
    }
    if ((ready[LOCAL] & platform::kSocketReadable) && MayRead(LOCAL)) {
        m_nReceived[LOCAL].store(0, std::memory_order_relaxed);
        const bool closedBefore = PeerClosed(LOCAL);
        const bool stoppedBefore = StopRequested();
        if (!closedBefore && m_pListener) m_pListener->OnLocal();
        // The client's end of stream is forwarded to the server once its
        // last command has gone out; the answers still reach it.
        if (FoundClosed(LOCAL, closedBefore, stoppedBefore) && !m_bLocalEndLogged) {
            m_bLocalEndLogged = true;
            DEBUG_LOG(Trace, "Local socket is already closed (%d)", result);
        }
    }
    return result;
}

// Nothing is read for a server that has gone: what the client still has to
// take must not end with a failed send.
bool CProxySockets::MayRead(int index)
{
    const int feeds = index == LOCAL ? REMOTE : LOCAL;
    return !PeerClosed(index) && !(index == LOCAL && PeerClosed(REMOTE)) && Queued(feeds) < kQueueLimit &&
           !m_bSendFailed[feeds] && (!m_pListener || m_pListener->WantsToRead(index));
}

int CProxySockets::Receive(int index, char* buffer, int size)
{
    if (PeerClosed(index)) return 0;
    m_nReceived[index].fetch_add(1, std::memory_order_relaxed);
    const int received = platform::SocketRecv(m_Sockets[index], buffer, size);
    if (received > 0) {
        if (index == REMOTE && m_bEndForwarded) m_nServerHeardMs = platform::MonotonicMs();
        return received;
    }
    if (received == SOCKET_ERROR) {
        // Another thread may have taken what select saw: nothing now, no failure.
        if (platform::SocketWouldBlock(platform::SocketLastError())) return 0;
    } else if (size <= 0) {
        return 0;
    }
    // An orderly close, or a connection that failed: either way the side
    // is closed, as FIONREAD would have found it.
    m_bPeerClosed[index].store(true, std::memory_order_release);
    return 0;
}

int CProxySockets::Send(int index, const char* data, int length)
{
    if (length < 0 || (length > 0 && data == nullptr)) return -1;
    if (StopRequested()) return -1;
    if (length == 0) return 0;
    RareSingleLock hold(&m_QueueLock[index]);
    if (m_bSendFailed[index].load(std::memory_order_acquire)) return -1;
    CByteQueue& queue = m_Queue[index];
    std::size_t sent = 0;
    // Behind bytes that wait, nothing may overtake them; what the peer has
    // made room for meanwhile goes first, so that the queue stays short.
    if (!queue.Empty() && !FlushQueue(index)) return -1;
    if (queue.Empty()) {
        if (!SendUntilFull(index, data, static_cast<std::size_t>(length), &sent)) return -1;
        if (sent == static_cast<std::size_t>(length)) return length;
        // From here on the peer is timed for what it takes.
        m_nLastTakenMs[index].store(platform::MonotonicMs(), std::memory_order_relaxed);
    }
    if (!queue.Append(data + sent, static_cast<std::size_t>(length) - sent)) {
        DEBUG_LOG(Error, "[CProxySockets] Memory allocation error");
        // Part of the bytes went out: the stream is cut, nothing more may follow.
        m_bSendFailed[index].store(true, std::memory_order_release);
        return -1;
    }
    m_nQueued[index].store(queue.Size(), std::memory_order_release);
    return length;
}

int CProxySockets::Flush(int index, int timeoutMs)
{
    const std::uint64_t start = platform::MonotonicMs();
    for (;;) {
        if (StopRequested()) return -1;
        {
            RareSingleLock hold(&m_QueueLock[index]);
            if (m_bSendFailed[index].load(std::memory_order_acquire) || !FlushQueue(index)) return -1;
            if (m_Queue[index].Empty()) return 1;
        }
        const std::uint64_t waited = platform::MonotonicMs() - start;
        if (timeoutMs >= 0 && waited >= static_cast<std::uint64_t>(timeoutMs)) return 0;
        long left = timeoutMs < 0 ? kSelectTimeoutMs : static_cast<long>(timeoutMs - static_cast<long>(waited));
        // The relay thread may flush the same queue and take the room
        // report: short waits, then a look at the queue again.
        if (left > kSliceMs) left = kSliceMs;
        const int rc = platform::SocketWaitWritable(m_Sockets[index], static_cast<int>(left), &m_Wake);
        if (rc == SOCKET_ERROR || rc == platform::kWaitWoken) return -1;
    }
}

int CProxySockets::WaitReadable(int index, int timeoutMs)
{
    const SOCKET s = m_Sockets[index];
    const std::uint64_t start = platform::MonotonicMs();
    for (;;) {
        if (StopRequested()) return -1;
        const std::uint64_t waited = platform::MonotonicMs() - start;
        const long left = timeoutMs > 0 && waited < static_cast<std::uint64_t>(timeoutMs)
                              ? static_cast<long>(static_cast<std::uint64_t>(timeoutMs) - waited)
                              : 0;
        const long slice = WaitSlice(left);
        bool ready = false;
        const int result = platform::SocketSelectRead(&s, &ready, 1, slice / 1000, (slice % 1000) * 1000L, &m_Wake);
        if (result < 0) return -1; // an error, or woken by a stop
        if (result > 0) return StopRequested() ? -1 : 1;
        if (left <= slice) return 0;
    }
}

bool CProxySockets::Pause(unsigned milliseconds)
{
    if (StopRequested()) return false;
    if (milliseconds == 0) return true;
    if (!m_Wake.Valid()) {
        platform::SleepMs(milliseconds);
        return !StopRequested();
    }
    const std::uint64_t start = platform::MonotonicMs();
    for (;;) {
        const std::uint64_t waited = platform::MonotonicMs() - start;
        if (waited >= milliseconds) return !StopRequested();
        const std::uint64_t left = milliseconds - waited;
        const int result = platform::SocketSelectRead(nullptr, nullptr, 0, static_cast<long>(left / 1000),
                                                      static_cast<long>(left % 1000) * 1000L, &m_Wake);
        if (result == platform::kWaitWoken || StopRequested()) return false;
        // A wait that failed is not a pause: fall back to sleeping the rest.
        if (result < 0) {
            platform::SleepMs(static_cast<unsigned>(left));
            return !StopRequested();
        }
    }
}

bool CProxySockets::IsClosed(int index)
{
    unsigned long waiting = 0;
    if (platform::SocketBytesReadable(m_Sockets[index], &waiting) == SOCKET_ERROR) return true;
    return waiting == 0;
}

int CProxySockets::ReceiveWithTimeOut(int direction, char* buffer, int size, int timeoutMs)
{
    int result = WaitReadable(direction, timeoutMs);
    if (result == 0) {
        DEBUG_LOG(Error, "select timeout");
        return 0;
    }
    if (result < 0) {
        DEBUG_LOG(Trace, "select error (%d)", platform::SocketLastError());
        return result;
    }
    DEBUG_LOG(Trace, "ReceiveWithTimeOut select : %d", result);
    return Receive(direction, buffer, size);
}

int CProxySockets::SendAndReceive(int direction, const char* data, int length, char* buffer, int size,
                                  int timeoutMs, bool* pSent)
{
    DEBUG_LOG(Warning, "SendAndReceive dir = %d,  timeout = %d", direction, timeoutMs);
    DEBUG_LOG(Trace, "Send");
    // The request goes out whole before its answer is awaited, behind
    // whatever waited for the side; each lock is taken alone.
    const bool sent = Send(direction, data, length) == length && Flush(direction, timeoutMs) == 1;
    if (pSent) *pSent = sent;
    RareSingleLock hold(&m_Lock);
    // A failed send is not acted on here: after a stop the wait ends at
    // once, and a peer that has gone reads as closed.
    DEBUG_LOG(Trace, "Receive");
    int result = ReceiveWithTimeOut(direction, buffer, size, timeoutMs);
    if (result <= 0) DEBUG_LOG(Error, "ReceiveWithTimeOut() failed : %d", result);
    return result;
}

void CProxySockets::ShutdownOnce(int index)
{
    if (m_Sockets[index] == INVALID_SOCKET || m_bShutDown[index]) return;
    platform::SocketShutdown(m_Sockets[index]);
    m_bShutDown[index] = true;
}

void CProxySockets::CloseSocket(int index)
{
    RareSingleLock hold(&m_HandleLock);
    if (m_Sockets[index] == INVALID_SOCKET) return;
    ShutdownOnce(index);
    platform::SocketClose(m_Sockets[index]);
    m_Wake.Forget(m_Sockets[index], true);
    m_Sockets[index] = INVALID_SOCKET;
    m_bShutDown[index] = false;
}

void CProxySockets::CloseSockets()
{
    CloseSocket(REMOTE);
    CloseSocket(LOCAL);
}

void CProxySockets::CloseGiven(SOCKET s)
{
    if (s == INVALID_SOCKET) return;
    platform::SocketShutdown(s);
    platform::SocketClose(s);
}

void CProxySockets::RequestStop()
{
    m_bStopRequested.store(true, std::memory_order_release);
    // Every wait of the pair includes the wake.
    m_Wake.Signal();
    RareSingleLock hold(&m_HandleLock);
    ShutdownOnce(REMOTE);
    ShutdownOnce(LOCAL);
}
