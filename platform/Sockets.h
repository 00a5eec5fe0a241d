// Stream sockets: the Winsock calls the relay is defined by, and the same
// behaviour on POSIX (select over poll, sends that never raise SIGPIPE).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sockaddr;

// The socket type the host and the module speak; pointer-sized on both
// targets. lib/HostInterface.h gives hosts the same type (winsock2.h's on
// Windows): C++ takes the repeated typedef, and refuses two that differ.
typedef std::uintptr_t SOCKET;
#ifndef INVALID_SOCKET
#define INVALID_SOCKET (SOCKET)(~0)
#endif
#ifndef SOCKET_ERROR
#define SOCKET_ERROR (-1)
#endif

namespace platform {

class SocketWake;

// What a wait that includes a wake returns once the wake is signalled,
// whatever else is ready.
constexpr int kWaitWoken = -2;

// Winsock start-up for programs (the host, tests); the module relies on the
// host having done it. No-ops on POSIX.
bool SocketsStartup();
void SocketsCleanup();

// socket(family, SOCK_STREAM, 0); INVALID_SOCKET on failure. No child
// process inherits the socket.
SOCKET SocketCreate(int family);
// Whether a child process started now would inherit the socket.
bool SocketInherited(SOCKET s);
// The address family of a socket address: its first 16-bit field.
int SocketAddressFamily(const sockaddr* address);
// ioctlsocket(FIONBIO): 0 or SOCKET_ERROR.
int SocketSetBlocking(SOCKET s, bool blocking);
// ioctlsocket(FIONREAD): 0 or SOCKET_ERROR; *count holds the bytes waiting.
int SocketBytesReadable(SOCKET s, unsigned long* count);
// connect(): 0 or SOCKET_ERROR.
int SocketConnect(SOCKET s, const sockaddr* address, int length);
// True when the error of a non-blocking connect means "in progress".
bool SocketConnectInProgress(int error);
// Waits up to timeoutMs for a non-blocking connect to finish: 1 finished
// (*error holds SO_ERROR, 0 = connected), 0 still pending, SOCKET_ERROR,
// or kWaitWoken. With a socket to watch, 2 when that one became readable
// first (the connect is still pending).
int SocketWaitConnect(SOCKET s, int timeoutMs, int* error, const SocketWake* wake = nullptr,
                      SOCKET watchReadable = INVALID_SOCKET);
// recv() without flags: byte count, 0 for an orderly close, or SOCKET_ERROR.
int SocketRecv(SOCKET s, char* buffer, int size);
// The receive size that suits a bulk stream here. Where every receive is a
// round trip to a server process (Winsock under Wine), larger receives pay;
// where it is a plain system call, a block that stays in the cache between
// its receive and its send does.
int SocketBulkReceiveSize();
// One send() (MSG_NOSIGNAL on POSIX): bytes sent or SOCKET_ERROR.
int SocketSend(SOCKET s, const char* data, int length);
// True when the error of a send or recv on a non-blocking socket means
// "not now" (WSAEWOULDBLOCK, EAGAIN).
bool SocketWouldBlock(int error);
// Waits up to timeoutMs (negative: without end) until a send would not
// block: 1 (room to send, or the connection failed and the next send tells
// why), 0 on time-out, SOCKET_ERROR when the handle is no usable socket,
// kWaitWoken once the wake is signalled.
int SocketWaitWritable(SOCKET s, int timeoutMs, const SocketWake* wake = nullptr);
// shutdown(SD_BOTH); closesocket(). Both give 0 or SOCKET_ERROR.
int SocketShutdown(SOCKET s);
// shutdown(SD_SEND): the peer reads the end of the stream, and may still
// send. 0 or SOCKET_ERROR.
int SocketShutdownSend(SOCKET s);
// recv(MSG_PEEK) of one byte: 1 when data waits, 0 for an orderly close,
// SOCKET_ERROR otherwise (SocketWouldBlock: nothing yet).
int SocketPeek(SOCKET s);
// recv(MSG_PEEK) of up to size bytes: the count, 0 for an orderly close,
// or SOCKET_ERROR. The bytes stay for the next receive.
int SocketPeekData(SOCKET s, char* buffer, int size);
int SocketClose(SOCKET s);
// WSAGetLastError() / errno.
int SocketLastError();
// The error a connection that timed out reports (WSAETIMEDOUT, ETIMEDOUT).
int SocketTimedOutError();
// TCP_NODELAY on or off: 0 or SOCKET_ERROR.
int SocketSetNoDelay(SOCKET s, bool on);

// select() for readability over count sockets, with a Winsock time-out of
// seconds and microseconds. ready[i] tells whether sockets[i] is readable
// (a closed peer reads as readable, as with select). Returns the number of
// ready sockets, 0 on time-out, SOCKET_ERROR on failure. With a wake, the
// wait also ends when it is signalled: kWaitWoken. A count of 0 with a wake
// is a pause that the wake cuts short.
int SocketSelectRead(const SOCKET* sockets, bool* ready, int count, long seconds, long microseconds,
                     const SocketWake* wake = nullptr);

// What the relay waits for on a socket; a socket that wants neither is
// left out of the wait.
constexpr unsigned kSocketReadable = 1;
constexpr unsigned kSocketWritable = 2;

// One wait for readability and room over count sockets, up to timeoutMs
// (negative: without end). ready[i] gets what sockets[i] is ready for of
// what want[i] asked (a closed or failed connection is both). Returns the
// number of ready sockets, 0 on time-out, SOCKET_ERROR, or kWaitWoken once
// the wake is signalled. Room is reported once per send that would have
// blocked: a send that goes out whole leaves nothing to wait for.
int SocketWait(const SOCKET* sockets, const unsigned* want, unsigned* ready, int count, int timeoutMs,
               const SocketWake* wake = nullptr);

// What a disconnect from another thread uses to end a wait at once: every
// wait that includes the wake ends when it has been signalled, and every
// later one at once. No thread needs to poll for a stop.
//
// A wake of its own handle (the default) is an eventfd on POSIX, which a
// signal handler may signal. On Windows it is an event, and a loopback
// datagram socket connected to itself for the waits that stay select (a
// connect, a listener); the waits to read and for room wait on the events
// of their sockets instead, since under Wine a select costs the wineserver
// several requests each time, and a wait on events one. The wake then
// keeps each socket's event: Forget a socket before it is closed or given
// back.
//
// A wake through the sockets has no handle of its own, for a connection
// whose end is what the signal asks for; a session so costs no descriptor
// beyond its two sockets. Not for a signal handler. On POSIX signalling it
// shuts down (both ways) the sockets that the waits including it wait on
// at that moment, which ends them; a pause without sockets ends on a
// condition variable. A socket no wait is on is left alone. On Windows its
// signal is the event alone: the waits wait on it and on their sockets'
// events (a connect on FD_CONNECT), and the few that events cannot serve
// (a listener, more sockets than the wake keeps) select with a datagram
// socket made for that one wait, which a signal meanwhile is sent to.
class SocketWake {
public:
    enum class Kind { OwnHandle, ThroughSockets };

    // Not Valid() when the system refused; waits then simply leave it out.
    explicit SocketWake(Kind kind = Kind::OwnHandle);
    ~SocketWake();
    SocketWake(const SocketWake&) = delete;
    SocketWake& operator=(const SocketWake&) = delete;

    bool Valid() const;
    Kind GetKind() const { return m_kind; }
    // Safe from any thread, any number of times.
    bool Signal();
    // Whether a signal shuts down the sockets the waits are on, so that
    // their peers read the end (a wake through the sockets on POSIX).
    bool SignalShutsDownSockets() const;
    // The handle the waits include; INVALID_SOCKET through the sockets.
    SOCKET Get() const { return m_handle; }
    // Lets go of what the waits keep of the socket (its event on Windows;
    // the socket stays non-blocking). After a close, only the wake's own
    // record goes, since the close ended the rest. Nothing on POSIX.
    void Forget(SOCKET s, bool closed = false);

    // What the platform's waits keep per wake and socket.
    struct Watches;
    Watches* GetWatches() const { return m_watches.get(); }

private:
    Kind m_kind;
    SOCKET m_handle = INVALID_SOCKET;
    std::unique_ptr<Watches> m_watches;
};

// A socket address that owns its bytes.
struct SocketAddress {
    alignas(8) unsigned char bytes[128] = {};
    int length = 0;
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(bytes); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(bytes); }
};

// Resolves a host name or numeric address and a port (IPv4 or IPv6).
bool ResolveAddress(const char* host, int port, SocketAddress* out);
// The address of a local (unix-domain) stream socket at path. False when
// the system has none (Windows here) or the path does not fit; connect to
// it with SocketCreate(SocketAddressFamily(...)) and SocketConnect.
bool LocalSocketsSupported();
bool LocalSocketAddress(const char* path, SocketAddress* out);
// A listening stream socket bound to the address (port 0 picks a free one).
SOCKET SocketListen(const SocketAddress& address, int backlog);
// accept(); INVALID_SOCKET on failure.
SOCKET SocketAccept(SOCKET listener);
// The local port a socket is bound to, or -1.
int SocketLocalPort(SOCKET s);
// The longest queue of pending connections the system grants a listener:
// net.core.somaxconn on Linux, 4096 on Windows (where the provider, or
// under Wine Linux, may cap it further).
int MaxListenBacklog();
// True when an accept or socket error means the process or the system has
// no descriptor or buffer left (EMFILE, ENFILE, ENOBUFS, ENOMEM; WSAEMFILE,
// WSAENOBUFS).
bool SocketOutOfDescriptors(int error);
// A second handle to the same socket, which stays usable after the first
// has been closed: a shutdown through it ends the connection for whoever
// holds the other. No child process inherits it. INVALID_SOCKET on failure.
SOCKET SocketDuplicate(SOCKET s);
// The data bytes a connected TCP socket has received and sent so far (sent:
// as far as the peer has acknowledged them), as the system counts them. False
// where the system keeps no such count for a socket (Windows before 10
// version 1703, Wine) or the handle is no connected TCP socket.
bool SocketByteCount(SOCKET s, std::uint64_t* bytes);
// Two connected stream sockets of this process alone, neither inherited by
// a child: a local socket pair on POSIX, a loopback TCP connection on
// Windows (whose peer is checked to be our own end). False with both
// INVALID_SOCKET when the system refuses.
bool SocketStreamPair(SOCKET* first, SOCKET* second);
// The peer of a connected socket as "ADDR:PORT" ("[ADDR]:PORT" for IPv6),
// numeric; "?" when it cannot be told.
std::string SocketPeerAddress(SOCKET s);

// Owner of one socket for programs and tests: closes it on every way out.
class ScopedSocket {
public:
    ScopedSocket() = default;
    explicit ScopedSocket(SOCKET s) : m_socket(s) {}
    ~ScopedSocket() { Reset(); }
    ScopedSocket(ScopedSocket&& other) noexcept : m_socket(other.Release()) {}
    ScopedSocket& operator=(ScopedSocket&& other) noexcept
    {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;

    SOCKET Get() const { return m_socket; }
    bool Valid() const { return m_socket != INVALID_SOCKET; }
    SOCKET Release()
    {
        SOCKET s = m_socket;
        m_socket = INVALID_SOCKET;
        return s;
    }
    void Reset(SOCKET s = INVALID_SOCKET)
    {
        if (m_socket != INVALID_SOCKET) SocketClose(m_socket);
        m_socket = s;
    }

private:
    SOCKET m_socket = INVALID_SOCKET;
};

} // namespace platform
