// Stream sockets: the Winsock calls themselves.
// SIO_TCP_INFO's declarations; whether the system answers it is seen at run
// time (Windows 10 version 1703 and later do).
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/Sockets.h"

namespace platform {

bool SocketsStartup()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        WSASetLastError(WSAVERNOTSUPPORTED);
        return false;
    }
    return true;
}

void SocketsCleanup()
{
    WSACleanup();
}

SOCKET SocketCreate(int family)
{
    SOCKET s = socket(family, SOCK_STREAM, 0);
    // A scan command the host starts must not hold the server's connection.
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

bool SocketInherited(SOCKET s)
{
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

int SocketAddressFamily(const sockaddr* address)
{
    u_short family;
    std::memcpy(&family, address, sizeof family);
    return family;
}

int SocketSetBlocking(SOCKET s, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking);
}

int SocketBytesReadable(SOCKET s, unsigned long* count)
{
    u_long waiting = 0;
    if (ioctlsocket(s, FIONREAD, &waiting) != 0) return SOCKET_ERROR;
    *count = waiting;
    return 0;
}

int SocketConnect(SOCKET s, const sockaddr* address, int length)
{
    return connect(s, address, length);
}

bool SocketConnectInProgress(int error)
{
    return error == WSAEWOULDBLOCK;
}

int SocketBulkReceiveSize()
{
    return 2 * 1024 * 1024;
}

int SocketRecv(SOCKET s, char* buffer, int size)
{
    return recv(s, buffer, size, 0);
}

int SocketSend(SOCKET s, const char* data, int length)
{
    return send(s, data, length, 0);
}

bool SocketWouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}

int SocketShutdown(SOCKET s)
{
    return shutdown(s, SD_BOTH);
}

int SocketShutdownSend(SOCKET s)
{
    return shutdown(s, SD_SEND);
}

int SocketPeek(SOCKET s)
{
    char byte;
    return recv(s, &byte, 1, MSG_PEEK);
}

int SocketPeekData(SOCKET s, char* buffer, int size)
{
    return size <= 0 ? 0 : recv(s, buffer, size, MSG_PEEK);
}

int SocketClose(SOCKET s)
{
    return closesocket(s);
}

int SocketTimedOutError()
{
    return WSAETIMEDOUT;
}

int SocketLastError()
{
    return WSAGetLastError();
}

int SocketSetNoDelay(SOCKET s, bool on)
{
    BOOL value = on ? TRUE : FALSE;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value);
}

namespace {

// What an event wait cannot take; the select then waits instead.
constexpr int kNotWatchable = -3;

} // namespace

// Per socket of a wake: the event Winsock sets for it, and what its network
// events said. Winsock records FD_READ again only after a receive, so "may
// have data" stays until a look at the socket finds none; FD_WRITE only
// after a send that would have blocked, so a wait for room (which follows
// such a send) takes "has room" once; FD_CLOSE comes once, so "closed"
// stays for good.
struct SocketWake::Watches {
    struct Entry {
        SOCKET socket = INVALID_SOCKET;
        WSAEVENT event = WSA_INVALID_EVENT;
        bool mayHaveData = false;
        // FD_WRITE seen since a wait for room last looked.
        bool hasRoom = false;
        bool closed = false;
    };
    // The relay's two sockets, with room to spare.
    static constexpr int kMax = 4;

    Watches() : wake(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Watches()
    {
        for (Entry& e : entries)
            if (e.event != WSA_INVALID_EVENT) WSACloseEvent(e.event);
        if (wake != nullptr) CloseHandle(wake);
    }
    Watches(const Watches&) = delete;
    Watches& operator=(const Watches&) = delete;

    // The entry of a socket, its event set up on first use; null for a
    // socket an event wait cannot serve. Under the lock.
    Entry* Watch(SOCKET s)
    {
        Entry* free = nullptr;
        for (Entry& e : entries) {
            if (e.socket == s) return &e;
            if (free == nullptr && e.socket == INVALID_SOCKET) free = &e;
        }
        if (free == nullptr || s == INVALID_SOCKET) return nullptr;
        // A listener's pending connections cannot be told without accepting.
        BOOL listening = FALSE;
        int size = sizeof listening;
        if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &size) != 0 || listening)
            return nullptr;
        WSAEVENT event = WSACreateEvent();
        if (event == WSA_INVALID_EVENT) return nullptr;
        // FD_CONNECT for a connect wait: a connect that fails posts nothing else.
        if (WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT) != 0) {
            WSACloseEvent(event);
            return nullptr;
        }
        free->socket = s;
        free->event = event;
        // Data may be there from before; the first look tells.
        free->mayHaveData = true;
        free->hasRoom = false;
        free->closed = false;
        return free;
    }

    // Whether the socket can be read now without blocking: closed, or data
    // waiting. FIONREAD asks the socket itself, no select. Under the lock.
    static bool Readable(Entry& e)
    {
        if (e.closed) return true;
        if (!e.mayHaveData) return false;
        u_long waiting = 0;
        // A socket that cannot be asked is left to the receive to tell why.
        if (ioctlsocket(e.socket, FIONREAD, &waiting) != 0) return true;
        if (waiting > 0) return true;
        e.mayHaveData = false;
        return false;
    }

    // Takes the network events of a socket whose event was set; the same
    // call resets the event. Under the lock.
    static bool TakeEvents(Entry& e)
    {
        WSANETWORKEVENTS events = {};
        if (WSAEnumNetworkEvents(e.socket, e.event, &events) != 0) return false;
        if (events.lNetworkEvents & FD_READ) e.mayHaveData = true;
        if (events.lNetworkEvents & FD_WRITE) e.hasRoom = true;
        if (events.lNetworkEvents & FD_CLOSE) e.closed = true;
        return true;
    }

    void Forget(SOCKET s, bool closed)
    {
        AcquireSRWLockExclusive(&lock);
        for (Entry& e : entries) {
            if (e.socket != s) continue;
            if (!closed) WSAEventSelect(s, nullptr, 0);
            WSACloseEvent(e.event);
            e = Entry();
        }
        ReleaseSRWLockExclusive(&lock);
    }

    // A select of a wake without a socket of its own: the datagram socket
    // of that one wait, which a signal sends to. On its waiter's stack.
    struct Selecting {
        SOCKET socket;
        Selecting* next;
    };

    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE wake;
    std::atomic<bool> signalled{false};
    Entry entries[kMax];
    // The selects on the wake now, under the lock.
    Selecting* selecting = nullptr;
};

namespace {

DWORD TimeoutMs(long seconds, long microseconds)
{
    const unsigned long long ms = static_cast<unsigned long long>(seconds < 0 ? 0 : seconds) * 1000u +
                                  (static_cast<unsigned long long>(microseconds < 0 ? 0 : microseconds) + 999u) / 1000u;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// A loopback datagram socket connected to itself, non-blocking: once a
// datagram sent on it has arrived it stays readable, since nobody reads it.
SOCKET SelfDatagramSocket()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        const int saved = WSAGetLastError();
        closesocket(s);
        WSASetLastError(saved);
        return INVALID_SOCKET;
    }
    return s;
}

// The socket a select includes for its wake: the wake's own, or for a wake
// without one (through the sockets) a datagram socket of this wait alone,
// listed with the wake while the wait lasts so that a signal reaches it.
// Only the waits an event wait cannot serve come here, so an idle session
// holds no socket for its wake.
class SelectWake {
public:
    explicit SelectWake(const SocketWake* wake)
    {
        if (wake == nullptr || !wake->Valid()) return;
        m_socket = wake->Get();
        if (m_socket != INVALID_SOCKET) return;
        m_watches = wake->GetWatches();
        if (m_watches->signalled.load(std::memory_order_acquire)) {
            m_woken = true;
            return;
        }
        m_self.socket = SelfDatagramSocket();
        m_self.next = nullptr;
        if (m_self.socket == INVALID_SOCKET) {
            m_failed = true;
            return;
        }
        // A signal either comes first and is seen here, or finds the socket.
        AcquireSRWLockExclusive(&m_watches->lock);
        m_woken = m_watches->signalled.load(std::memory_order_acquire);
        if (!m_woken) {
            m_self.next = m_watches->selecting;
            m_watches->selecting = &m_self;
            m_listed = true;
        }
        ReleaseSRWLockExclusive(&m_watches->lock);
        m_socket = m_self.socket;
    }
    ~SelectWake()
    {
        if (m_self.socket == INVALID_SOCKET) return;
        // The wait's own error stays for its caller.
        const int saved = WSAGetLastError();
        if (m_listed) {
            AcquireSRWLockExclusive(&m_watches->lock);
            for (SocketWake::Watches::Selecting** at = &m_watches->selecting; *at != nullptr; at = &(*at)->next)
                if (*at == &m_self) {
                    *at = m_self.next;
                    break;
                }
            ReleaseSRWLockExclusive(&m_watches->lock);
        }
        closesocket(m_self.socket);
        WSASetLastError(saved);
    }
    SelectWake(const SelectWake&) = delete;
    SelectWake& operator=(const SelectWake&) = delete;

    // The system gave the wait no socket for its wake: the wait fails
    // rather than wait where a signal cannot reach it.
    bool Failed() const { return m_failed; }
    // Signalled before the wait.
    bool Woken() const { return m_woken; }
    // The socket to include, readable once signalled; INVALID_SOCKET without a wake.
    SOCKET Get() const { return m_socket; }

private:
    SocketWake::Watches* m_watches = nullptr;
    SocketWake::Watches::Selecting m_self = {INVALID_SOCKET, nullptr};
    SOCKET m_socket = INVALID_SOCKET;
    bool m_listed = false;
    bool m_woken = false;
    bool m_failed = false;
};

// select for room, with the wake's socket in the set; with a socket to
// watch, 2 when that one became readable first.
int SelectWritable(SOCKET s, int timeoutMs, const SocketWake* wake, SOCKET watchReadable = INVALID_SOCKET)
{
    const SelectWake selectWake(wake);
    if (selectWake.Failed()) return SOCKET_ERROR;
    if (selectWake.Woken()) return kWaitWoken;
    const SOCKET wakeSocket = selectWake.Get();
    // Winsock reports a failed connection in the exception set only.
    fd_set writable;
    fd_set failed;
    fd_set readable;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_ZERO(&readable);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const bool withWake = wakeSocket != INVALID_SOCKET;
    if (withWake) FD_SET(wakeSocket, &readable);
    if (watchReadable != INVALID_SOCKET) FD_SET(watchReadable, &readable);
    const bool anyRead = withWake || watchReadable != INVALID_SOCKET;
    timeval timeout;
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    int rc = select(0, anyRead ? &readable : nullptr, &writable, &failed, timeoutMs < 0 ? nullptr : &timeout);
    if (rc == SOCKET_ERROR) return SOCKET_ERROR;
    if (withWake && FD_ISSET(wakeSocket, &readable)) return kWaitWoken;
    if (rc == 0) return 0;
    if (!FD_ISSET(s, &writable) && !FD_ISSET(s, &failed)) return 2;
    return 1;
}

// Takes the events of the sockets not ready that are set, without waiting.
// Under the lock.
bool TakeSetEvents(SocketWake::Watches::Entry* const* watched, const unsigned* ready, int count)
{
    HANDLE events[SocketWake::Watches::kMax];
    SocketWake::Watches::Entry* owners[SocketWake::Watches::kMax];
    DWORD pending = 0;
    for (int i = 0; i < count; ++i)
        if (ready[i] == 0) {
            events[pending] = watched[i]->event;
            owners[pending++] = watched[i];
        }
    while (pending > 0) {
        const DWORD rc = WaitForMultipleObjects(pending, events, FALSE, 0);
        if (rc == WAIT_TIMEOUT) return true;
        if (rc >= WAIT_OBJECT_0 + pending) return false;
        const DWORD k = rc - WAIT_OBJECT_0;
        if (!SocketWake::Watches::TakeEvents(*owners[k])) return false;
        events[k] = events[pending - 1];
        owners[k] = owners[--pending];
    }
    return true;
}

// One wait of an event wait: on the wake's event and the watched sockets'
// events, for what is left of timeoutMs since start (INFINITE: no end).
// 1 once a socket's events were taken (look again), 0 on time-out,
// kWaitWoken, or SOCKET_ERROR.
int WaitForEvents(SocketWake::Watches& w, SocketWake::Watches::Entry* const* watched, int count, ULONGLONG start,
                  DWORD timeoutMs)
{
    HANDLE handles[1 + SocketWake::Watches::kMax] = {w.wake};
    for (int i = 0; i < count; ++i) handles[1 + i] = watched[i]->event;
    DWORD left = INFINITE;
    if (timeoutMs != INFINITE) {
        const ULONGLONG waited = GetTickCount64() - start;
        left = waited >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - waited);
    }
    const DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(1 + count), handles, FALSE, left);
    if (rc == WAIT_OBJECT_0) return kWaitWoken;
    if (rc == WAIT_TIMEOUT) return w.signalled.load(std::memory_order_acquire) ? kWaitWoken : 0;
    if (rc < WAIT_OBJECT_0 + 1 || rc > WAIT_OBJECT_0 + static_cast<DWORD>(count)) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    AcquireSRWLockExclusive(&w.lock);
    const bool taken = SocketWake::Watches::TakeEvents(*watched[rc - WAIT_OBJECT_0 - 1]);
    ReleaseSRWLockExclusive(&w.lock);
    return taken ? 1 : SOCKET_ERROR;
}

// What a watched socket is ready for of what was asked. Room is taken
// once. Under the lock.
unsigned LookAt(SocketWake::Watches::Entry& e, unsigned want)
{
    unsigned r = 0;
    if ((want & kSocketReadable) && SocketWake::Watches::Readable(e)) r |= kSocketReadable;
    // A closed or failed connection: the next send tells why.
    if ((want & kSocketWritable) && (e.hasRoom || e.closed)) {
        e.hasRoom = false;
        r |= kSocketWritable;
    }
    return r;
}

// The wait on events for readability and room; nothing is asked of a
// socket while it is idle. Sockets that want nothing are left out.
int EventWait(SocketWake::Watches& w, const SOCKET* sockets, const unsigned* want, unsigned* ready, int count,
              DWORD timeoutMs)
{
    using Watches = SocketWake::Watches;
    if (count > Watches::kMax) return kNotWatchable;
    Watches::Entry* watched[Watches::kMax] = {};
    unsigned asked[Watches::kMax] = {};
    int slot[Watches::kMax] = {};
    int used = 0;
    AcquireSRWLockExclusive(&w.lock);
    for (int i = 0; i < count; ++i) {
        ready[i] = 0;
        if (want[i] == 0) continue;
        watched[used] = w.Watch(sockets[i]);
        if (watched[used] == nullptr) {
            ReleaseSRWLockExclusive(&w.lock);
            return kNotWatchable;
        }
        asked[used] = want[i];
        slot[used++] = i;
    }
    ReleaseSRWLockExclusive(&w.lock);

    unsigned got[Watches::kMax] = {};
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (w.signalled.load(std::memory_order_acquire)) return kWaitWoken;
        int n = 0;
        AcquireSRWLockExclusive(&w.lock);
        for (int k = 0; k < used; ++k) {
            got[k] = LookAt(*watched[k], asked[k]);
            if (got[k] != 0) ++n;
        }
        // As with select, every ready socket is told, not only the one
        // that keeps having data: a look at the others' events.
        if (n > 0 && n < used && !TakeSetEvents(watched, got, used)) n = SOCKET_ERROR;
        for (int k = 0; n > 0 && k < used; ++k)
            if (got[k] == 0 && (got[k] = LookAt(*watched[k], asked[k])) != 0) ++n;
        ReleaseSRWLockExclusive(&w.lock);
        if (n != 0) {
            for (int k = 0; n > 0 && k < used; ++k) ready[slot[k]] = got[k];
            return n;
        }
        const int waited = WaitForEvents(w, watched, used, start, timeoutMs);
        if (waited != 1) return waited;
    }
}

// select over read, write and exception sets, with the wake's socket.
int SelectReady(const SOCKET* sockets, const unsigned* want, unsigned* ready, int count, int timeoutMs,
                const SocketWake* wake)
{
    const SelectWake selectWake(wake);
    if (selectWake.Failed()) return SOCKET_ERROR;
    if (selectWake.Woken()) return kWaitWoken;
    const SOCKET wakeSocket = selectWake.Get();
    const bool withWake = wakeSocket != INVALID_SOCKET;
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (int i = 0; i < count; ++i) {
        if (want[i] & kSocketReadable) FD_SET(sockets[i], &readable);
        if (want[i] & kSocketWritable) {
            FD_SET(sockets[i], &writable);
            FD_SET(sockets[i], &failed);
        }
    }
    if (withWake) FD_SET(wakeSocket, &readable);
    timeval timeout;
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    const int rc = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &timeout);
    if (rc == SOCKET_ERROR) return SOCKET_ERROR;
    if (withWake && FD_ISSET(wakeSocket, &readable)) return kWaitWoken;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = 0;
        if ((want[i] & kSocketReadable) && FD_ISSET(sockets[i], &readable)) ready[i] |= kSocketReadable;
        if ((want[i] & kSocketWritable) && (FD_ISSET(sockets[i], &writable) || FD_ISSET(sockets[i], &failed)))
            ready[i] |= kSocketWritable;
        if (ready[i] != 0) ++n;
    }
    return n;
}

// The connect wait on events, for a wake without a socket of its own.
// FD_CONNECT comes whether the connect succeeds or fails, and the watched
// socket's FD_READ or FD_CLOSE when it becomes readable; each only says
// when to look. What a select without waiting finds decides, as in the
// wait that stays select; it looks first too, since a connect that ended
// before its event was set up posts nothing.
int EventWaitConnect(SocketWake::Watches& w, SOCKET s, SOCKET watchReadable, int timeoutMs)
{
    using Watches = SocketWake::Watches;
    Watches::Entry* watched[2] = {};
    const int wanted = watchReadable == INVALID_SOCKET ? 1 : 2;
    AcquireSRWLockExclusive(&w.lock);
    watched[0] = w.Watch(s);
    if (watched[0] != nullptr && wanted == 2) watched[1] = w.Watch(watchReadable);
    ReleaseSRWLockExclusive(&w.lock);
    if (watched[wanted - 1] == nullptr) return kNotWatchable;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (w.signalled.load(std::memory_order_acquire)) return kWaitWoken;
        const int found = SelectWritable(s, 0, nullptr, watchReadable);
        if (found != 0) return found;
        const int waited =
            WaitForEvents(w, watched, wanted, start, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        if (waited != 1) return waited;
    }
}

} // namespace

int SocketWaitConnect(SOCKET s, int timeoutMs, int* error, const SocketWake* wake, SOCKET watchReadable)
{
    // A wake with a socket of its own keeps the connect a select; without
    // one, the events serve, and what they cannot serve selects with a
    // datagram socket of the wait's own.
    int rc = kNotWatchable;
    if (wake != nullptr && wake->Valid() && wake->Get() == INVALID_SOCKET)
        rc = EventWaitConnect(*wake->GetWatches(), s, watchReadable, timeoutMs);
    if (rc == kNotWatchable) rc = SelectWritable(s, timeoutMs, wake, watchReadable);
    if (rc != 1) return rc;
    int soError = 0;
    int size = sizeof soError;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size) != 0) return SOCKET_ERROR;
    *error = soError;
    return 1;
}

int SocketWaitWritable(SOCKET s, int timeoutMs, const SocketWake* wake)
{
    // The wait for readability and room, asked for room alone; the caller
    // has just seen a send that would have blocked, so a room report from
    // before that is at worst one more try.
    const unsigned want = kSocketWritable;
    unsigned got = 0;
    const int rc = SocketWait(&s, &want, &got, 1, timeoutMs, wake);
    return rc > 0 ? 1 : rc;
}

int SocketWait(const SOCKET* sockets, const unsigned* want, unsigned* ready, int count, int timeoutMs,
               const SocketWake* wake)
{
    const bool withWake = wake != nullptr && wake->Valid();
    if (count < 0 || count + (withWake ? 1 : 0) > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (withWake && wake->GetWatches() != nullptr) {
        const int rc = EventWait(*wake->GetWatches(), sockets, want, ready, count,
                                 timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        if (rc != kNotWatchable) return rc;
    }
    return SelectReady(sockets, want, ready, count, timeoutMs, wake);
}

int SocketSelectRead(const SOCKET* sockets, bool* ready, int count, long seconds, long microseconds,
                     const SocketWake* wake)
{
    // The wait for readability and room, asked for readability alone.
    if (count < 0 || count > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    unsigned smallWant[8];
    unsigned smallGot[8];
    std::vector<unsigned> largeWant;
    std::vector<unsigned> largeGot;
    unsigned* want = smallWant;
    unsigned* got = smallGot;
    if (count > 8) {
        largeWant.resize(static_cast<std::size_t>(count));
        largeGot.resize(static_cast<std::size_t>(count));
        want = largeWant.data();
        got = largeGot.data();
    }
    for (int i = 0; i < count; ++i) want[i] = kSocketReadable;
    const DWORD ms = TimeoutMs(seconds, microseconds);
    const int rc = SocketWait(sockets, want, got, count, ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms), wake);
    if (rc >= 0)
        for (int i = 0; i < count; ++i) ready[i] = rc > 0 && got[i] != 0;
    return rc;
}

SocketWake::SocketWake(Kind kind) : m_kind(kind)
{
    // Without an event the waits simply stay select: a wake of its own
    // handle then still works through its socket, one through the sockets
    // not at all.
    std::unique_ptr<Watches> watches(new (std::nothrow) Watches);
    if (!watches || watches->wake == nullptr) watches.reset();
    if (kind == Kind::ThroughSockets) {
        m_watches = std::move(watches);
        return;
    }
    m_handle = SelfDatagramSocket();
    if (m_handle != INVALID_SOCKET) m_watches = std::move(watches);
}

bool SocketWake::Valid() const
{
    return m_kind == Kind::ThroughSockets ? m_watches != nullptr : m_handle != INVALID_SOCKET;
}

SocketWake::~SocketWake()
{
    if (m_handle != INVALID_SOCKET) closesocket(m_handle);
}

bool SocketWake::SignalShutsDownSockets() const
{
    return false;
}

void SocketWake::Forget(SOCKET s, bool closed)
{
    if (m_watches) m_watches->Forget(s, closed);
}

bool SocketWake::Signal()
{
    if (!Valid()) return false;
    bool ok = true;
    if (m_watches) {
        m_watches->signalled.store(true, std::memory_order_release);
        ok = SetEvent(m_watches->wake) != 0;
    }
    if (m_handle == INVALID_SOCKET) {
        // The selects that the events could not serve, each on a socket of its own.
        AcquireSRWLockExclusive(&m_watches->lock);
        for (const Watches::Selecting* at = m_watches->selecting; at != nullptr; at = at->next)
            if (send(at->socket, "w", 1, 0) != 1 && WSAGetLastError() != WSAEWOULDBLOCK) ok = false;
        ReleaseSRWLockExclusive(&m_watches->lock);
        return ok;
    }
    // One datagram is enough; a full queue is signalled already.
    const int sent = send(m_handle, "w", 1, 0);
    return ok && (sent == 1 || WSAGetLastError() == WSAEWOULDBLOCK);
}

bool ResolveAddress(const char* host, int port, SocketAddress* out)
{
    if (port < 0 || port > 65535) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    char service[8];
    std::snprintf(service, sizeof service, "%d", port);

    const bool anyHost = host == nullptr || *host == '\0';
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = anyHost ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    if (getaddrinfo(anyHost ? nullptr : host, service, &hints, &list) != 0) return false;
    // "localhost" and the wildcard may come as IPv6 first; IPv4 is what a
    // peer on the other end most likely listens on.
    const bool preferIpv4 = anyHost || _stricmp(host, "localhost") == 0;
    const addrinfo* chosen = nullptr;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof out->bytes) continue;
        if (chosen == nullptr) chosen = ai;
        if (!preferIpv4) break;
        if (ai->ai_family == AF_INET) {
            chosen = ai;
            break;
        }
    }
    if (chosen == nullptr) {
        freeaddrinfo(list);
        WSASetLastError(WSAEAFNOSUPPORT);
        return false;
    }
    *out = SocketAddress();
    std::memcpy(out->bytes, chosen->ai_addr, chosen->ai_addrlen);
    out->length = static_cast<int>(chosen->ai_addrlen);
    freeaddrinfo(list);
    return true;
}

// Windows has AF_UNIX only in late versions and not under every layer that
// runs our programs; TCP serves everywhere.
bool LocalSocketsSupported()
{
    return false;
}

bool LocalSocketAddress(const char*, SocketAddress*)
{
    WSASetLastError(WSAEAFNOSUPPORT);
    return false;
}

SOCKET SocketListen(const SocketAddress& address, int backlog)
{
    // No SO_REUSEADDR here: on Windows it would let another process bind
    // the same port and take our connections.
    SOCKET s = socket(SocketAddressFamily(address.Get()), SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    if (bind(s, address.Get(), address.length) != 0 || listen(s, backlog) != 0) {
        int saved = WSAGetLastError();
        closesocket(s);
        WSASetLastError(saved);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET SocketAccept(SOCKET listener)
{
    return accept(listener, nullptr, nullptr);
}

int SocketLocalPort(SOCKET s)
{
    sockaddr_storage address;
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

int MaxListenBacklog()
{
    // SOMAXCONN asks the provider for its own largest queue, and is told
    // as 2147483647. Wine hands the number to Linux, which caps it at
    // net.core.somaxconn (4096 by default); Windows caps it at its own
    // limit. A number of our own tells what was asked for.
    return 4096;
}

bool SocketOutOfDescriptors(int error)
{
    return error == WSAEMFILE || error == WSAENOBUFS;
}

bool SocketStreamPair(SOCKET* first, SOCKET* second)
{
    *first = INVALID_SOCKET;
    *second = INVALID_SOCKET;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET listener = SocketCreate(AF_INET);
    if (listener == INVALID_SOCKET) return false;
    SOCKET nearEnd = INVALID_SOCKET;
    SOCKET farEnd = INVALID_SOCKET;
    bool paired = false;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        nearEnd = SocketCreate(AF_INET);
        if (nearEnd != INVALID_SOCKET && connect(nearEnd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Anybody on this machine may connect to the port meanwhile: take
            // only the connection that comes from our own end.
            sockaddr_in nearAddress = {};
            int nearLength = sizeof nearAddress;
            if (getsockname(nearEnd, reinterpret_cast<sockaddr*>(&nearAddress), &nearLength) == 0) {
                sockaddr_in peer = {};
                int peerLength = sizeof peer;
                farEnd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (farEnd != INVALID_SOCKET) {
                    SetHandleInformation(reinterpret_cast<HANDLE>(farEnd), HANDLE_FLAG_INHERIT, 0);
                    paired = peer.sin_port == nearAddress.sin_port && peer.sin_addr.s_addr == nearAddress.sin_addr.s_addr;
                }
            }
        }
    }
    const int saved = WSAGetLastError();
    closesocket(listener);
    if (!paired) {
        if (nearEnd != INVALID_SOCKET) closesocket(nearEnd);
        if (farEnd != INVALID_SOCKET) closesocket(farEnd);
        WSASetLastError(saved);
        return false;
    }
    *first = nearEnd;
    *second = farEnd;
    return true;
}

std::string SocketPeerAddress(SOCKET s)
{
    sockaddr_storage address;
    int length = sizeof address;
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    if (address.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

SOCKET SocketDuplicate(SOCKET s)
{
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) != 0) return INVALID_SOCKET;
    return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool SocketByteCount(SOCKET s, std::uint64_t* bytes)
{
    DWORD version = 0;
    TCP_INFO_v0 info;
    std::memset(&info, 0, sizeof info);
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) != 0 ||
        returned < sizeof info) {
        return false;
    }
    *bytes = info.BytesIn + info.BytesOut;
    return true;
}

} // namespace platform
