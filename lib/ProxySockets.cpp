#include "lib/ProxySockets.h"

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

CProxySockets::CProxySockets(SOCKET localSocket) : m_Sockets{localSocket, INVALID_SOCKET}
{
    DisableNagle(localSocket);
    MakeNonBlocking(localSocket);
}

CProxySockets::CProxySockets(SOCKET localSocket, SOCKET remoteSocket) : m_Sockets{localSocket, remoteSocket}
{
    DisableNagle(localSocket);
    DisableNagle(remoteSocket);
    MakeNonBlocking(localSocket);
    MakeNonBlocking(remoteSocket);
}

CProxySockets::~CProxySockets()
{
    // A socket the owner keeps goes back as it came, without the wake's hold.
    for (SOCKET s : m_Sockets)
        if (s != INVALID_SOCKET) m_Wake.Forget(s);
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

    // The connect runs non-blocking and is waited for in slices, so that a
    // disconnect-all never waits for an unreachable server; the socket stays
    // non-blocking for the relay, whose sends and receives cope with that.
    int connectError = 0;
    bool connected = false;
    if (platform::SocketSetBlocking(remoteSocket, false) == SOCKET_ERROR) {
        connectError = platform::SocketLastError();
    } else if (platform::SocketConnect(remoteSocket, address, length) == 0) {
        connected = true;
    } else {
        connectError = platform::SocketLastError();
        if (platform::SocketConnectInProgress(connectError)) {
            while (!StopRequested()) {
                int pendingError = 0;
                int waited = platform::SocketWaitConnect(remoteSocket, static_cast<int>(WaitSlice(kSelectTimeoutMs)),
                                                         &pendingError, &m_Wake);
                if (waited == 0 || waited == platform::kWaitWoken) continue;
                if (waited == SOCKET_ERROR) {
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

int CProxySockets::SelectAndDispatch()
{
    bool ready[2] = {false, false};
    int result = 0;
    const std::uint64_t waitStart = platform::MonotonicMs();
    for (;;) {
        if (StopRequested()) return -1;
        const std::uint64_t waited = platform::MonotonicMs() - waitStart;
        const long left = waited < static_cast<std::uint64_t>(kSelectTimeoutMs)
                              ? static_cast<long>(kSelectTimeoutMs - static_cast<long>(waited))
                              : 0;
        const long wait = WaitSlice(left);
        m_Lock.Lock();
        result = platform::SocketSelectRead(m_Sockets, ready, 2, wait / 1000, (wait % 1000) * 1000L, &m_Wake);
        m_Lock.Unlock();
        if (result == platform::kWaitWoken) return -1;
        if (result != 0) break;
        if (wait >= left) {
            DEBUG_LOG(Trace, "select timeout");
            return 0;
        }
    }

    if (result < 0) {
        DEBUG_LOG(Trace, "select error (%d)", platform::SocketLastError());
        return result;
    }

    // The listener's own receive tells a closed peer; a side that it did
    // not read is asked directly.
    if (ready[REMOTE]) {
        m_nReceived[REMOTE].store(0, std::memory_order_relaxed);
        const bool closedBefore = PeerClosed(REMOTE);
        const bool stoppedBefore = StopRequested();
        if (!closedBefore && m_pListener) m_pListener->OnRemote();
        // A listener that gave up on the connection during its call has said
        // why; the pass goes on as if its side had not been looked at again.
        const bool lookedAt = closedBefore || stoppedBefore || !StopRequested();
        if (lookedAt && (PeerClosed(REMOTE) ||
                         (m_nReceived[REMOTE].load(std::memory_order_relaxed) == 0 && IsClosed(REMOTE)))) {
            DEBUG_LOG(Trace, "Remote socket is already closed (%d)", result);
            return -1;
        }
    }
    if (ready[LOCAL]) {
        m_nReceived[LOCAL].store(0, std::memory_order_relaxed);
        const bool closedBefore = PeerClosed(LOCAL);
        const bool stoppedBefore = StopRequested();
        if (!closedBefore && m_pListener) m_pListener->OnLocal();
        const bool lookedAt = closedBefore || stoppedBefore || !StopRequested();
        if (lookedAt && (PeerClosed(LOCAL) ||
                         (m_nReceived[LOCAL].load(std::memory_order_relaxed) == 0 && IsClosed(LOCAL)))) {
            DEBUG_LOG(Trace, "Local socket is already closed (%d)", result);
            return -1;
        }
    }
    return result;
}

int CProxySockets::Receive(int index, char* buffer, int size)
{
    if (PeerClosed(index)) return 0;
    m_nReceived[index].fetch_add(1, std::memory_order_relaxed);
    const int received = platform::SocketRecv(m_Sockets[index], buffer, size);
    if (received > 0) return received;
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
    const SOCKET s = m_Sockets[index];
    int sent = 0;
    while (sent < length) {
        if (StopRequested()) return -1;
        const int n = platform::SocketSend(s, data + sent, length - sent);
        if (n != SOCKET_ERROR) {
            sent += n;
            continue;
        }
        if (!platform::SocketWouldBlock(platform::SocketLastError())) return -1;
        // A peer that does not read: wait for room, or for a stop. After a
        // wait without room the send is simply tried again, so a reset that
        // the wait does not report still ends it.
        const int waited = platform::SocketWaitWritable(s, static_cast<int>(WaitSlice(kSendRetryMs)), &m_Wake);
        if (waited == SOCKET_ERROR || waited == platform::kWaitWoken) return -1;
    }
    return length;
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
    RareSingleLock hold(&m_Lock);
    DEBUG_LOG(Trace, "Send");
    const int sent = Send(direction, data, length);
    if (pSent) *pSent = sent == length;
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
