// Stream sockets on POSIX, behaving as the Winsock calls the relay is written
// for: select over poll (no descriptor-number limit), sends without SIGPIPE,
// errors from errno.
#include "platform/Sockets.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
// The kernel's tcp_info, with the byte counts that glibc's copy lacks.
#include <linux/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// Maps SOCKET handles to descriptors and back with Fd and FromFd; an invalid handle becomes -1, so
// the system call it reaches fails by itself. Calls that return SOCKET_ERROR leave the reason in
// errno, so SocketLastError has to be read before another call overwrites it. Timed waits run
// through PollFor, and a SocketWake passed to one ends it with kWaitWoken, ahead of any socket
// that is ready too. ResolveAddress and LocalSocketAddress fill a SocketAddress with raw bytes and
// a length, the form SocketListen takes.
int Fd(SOCKET s)
{
    return s > static_cast<SOCKET>(INT_MAX) ? -1 : static_cast<int>(s);
}

SOCKET FromFd(int fd)
{
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}

std::int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll that resumes after a signal with the time that is left, as a Winsock
// wait is never cut short. A negative time-out waits without end.
int PollFor(pollfd* fds, nfds_t count, int timeoutMs)
{
    // Fixed once on the monotonic clock, so repeated signals cannot stretch the wait.
    const std::int64_t deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
    int wait = timeoutMs;
    for (;;) {
        int rc = poll(fds, count, wait);
        if (rc >= 0 || errno != EINTR) return rc;
        if (timeoutMs >= 0) {
            // A 500 ms wait interrupted after 200 ms goes on with 300. Past the deadline it polls
            // once more with 0, which still reports a descriptor that has become ready.
            std::int64_t left = deadline - NowMs();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// The wake's entry in a poll set; false when there is none (also for a
// wake through the sockets, which WakeWait serves).
bool WakeSlot(const SocketWake* wake, pollfd* slot)
{
    if (wake == nullptr || wake->Get() == INVALID_SOCKET) return false;
    slot->fd = Fd(wake->Get());
    slot->events = POLLIN;
    slot->revents = 0;
    return true;
}

} // namespace

// A wake through the sockets: the waits on it now, each with the sockets it
// polls, so that a signal can shut those down. Every entry lives on its
// waiter's stack for the length of its wait.
struct SocketWake::Watches {
    struct Waiter {
        const pollfd* fds;
        nfds_t count;
        Waiter* next;
    };
    std::mutex lock;
    std::condition_variable paused;
    bool signalled = false;
    Waiter* waiters = nullptr;
};

namespace {

// One wait's place among a wake's waiters, from before it looks at the
// signal until after its poll: a signal either comes first and is seen, or
// finds the wait's sockets and shuts them down, which ends the poll.
class WakeWait {
public:
    WakeWait(const SocketWake* wake, const pollfd* fds, nfds_t count)
        : m_watches(wake != nullptr ? wake->GetWatches() : nullptr), m_self{fds, count, nullptr}
    {
        if (m_watches == nullptr) return;
        std::lock_guard<std::mutex> hold(m_watches->lock);
        if (m_watches->signalled) {
            m_woken = true;
            return;
        }
        m_self.next = m_watches->waiters;
        m_watches->waiters = &m_self;
        m_listed = true;
    }
    ~WakeWait() { Leave(); }
    WakeWait(const WakeWait&) = delete;
    WakeWait& operator=(const WakeWait&) = delete;

    // Whether the wake was signalled before the wait, or is by now.
    bool Woken()
    {
        if (m_woken || m_watches == nullptr) return m_woken;
        std::lock_guard<std::mutex> hold(m_watches->lock);
        m_woken = m_watches->signalled;
        return m_woken;
    }
    // A pause of up to timeoutMs that the signal cuts short: true when it did.
    // (negative: without end).
    bool Pause(int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(m_watches->lock);
        const auto signalled = [this] { return m_watches->signalled; };
        if (timeoutMs < 0)
            m_watches->paused.wait(hold, signalled);
        else
            m_watches->paused.wait_for(hold, std::chrono::milliseconds(timeoutMs), signalled);
        m_woken = m_watches->signalled;
        return m_woken;
    }

private:
    void Leave()
    {
        if (!m_listed) return;
        std::lock_guard<std::mutex> hold(m_watches->lock);
        for (SocketWake::Watches::Waiter** at = &m_watches->waiters; *at != nullptr; at = &(*at)->next) {
            if (*at == &m_self) {
                *at = m_self.next;
                break;
            }
        }
        m_listed = false;
    }

    SocketWake::Watches* m_watches;
    SocketWake::Watches::Waiter m_self;
    bool m_listed = false;
    bool m_woken = false;
};

} // namespace

bool SocketsStartup()
{
    return true;
}

void SocketsCleanup()
{
}

SOCKET SocketCreate(int family)
{
    return FromFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool SocketStreamPair(SOCKET* first, SOCKET* second)
{
    *first = INVALID_SOCKET;
    *second = INVALID_SOCKET;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    *first = FromFd(fds[0]);
    *second = FromFd(fds[1]);
    return true;
}

bool SocketInherited(SOCKET s)
{
    const int flags = fcntl(static_cast<int>(s), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

int SocketAddressFamily(const sockaddr* address)
{
    // Copied out because the address may be a plain byte buffer; this relies on the family being
    // the first 16 bits of every address type.
    std::uint16_t family;
    std::memcpy(&family, address, sizeof family);
    return family;
}

int SocketSetBlocking(SOCKET s, bool blocking)
{
    int nonBlocking = blocking ? 0 : 1;
    return ioctl(Fd(s), FIONBIO, &nonBlocking) == 0 ? 0 : SOCKET_ERROR;
}

int SocketBytesReadable(SOCKET s, unsigned long* count)
{
    // FIONREAD stores an int, so the caller's wider unsigned long cannot be passed directly.
    int waiting = 0;
    if (ioctl(Fd(s), FIONREAD, &waiting) != 0) return SOCKET_ERROR;
    *count = static_cast<unsigned long>(waiting);
    return 0;
}

int SocketConnect(SOCKET s, const sockaddr* address, int length)
{
    return connect(Fd(s), address, static_cast<socklen_t>(length)) == 0 ? 0 : SOCKET_ERROR;
}

bool SocketConnectInProgress(int error)
{
    return error == EINPROGRESS || error == EAGAIN || error == EWOULDBLOCK;
}

int SocketBulkReceiveSize()
{
    return 256 * 1024;
}

// Returns the bytes read, which may be fewer than asked for, 0 once the peer has finished sending,
// or SOCKET_ERROR.
int SocketRecv(SOCKET s, char* buffer, int size)
{
    ssize_t n;
    do {
        n = recv(Fd(s), buffer, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

// May accept only part of the data; the caller has to send the rest from the returned count on.
int SocketSend(SOCKET s, const char* data, int length)
{
    ssize_t n;
    do {
        n = send(Fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

bool SocketWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

int SocketWaitWritable(SOCKET s, int timeoutMs, const SocketWake* wake)
{
    const int fd = Fd(s);
    if (fd < 0) {
        errno = EBADF;
        return SOCKET_ERROR;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {-1, POLLIN, 0}};
    const nfds_t count = WakeSlot(wake, &p[1]) ? 2 : 1;
    WakeWait through(wake, p, 1);
    if (through.Woken()) return kWaitWoken;
    int rc = PollFor(p, count, timeoutMs);
    if (rc < 0) return SOCKET_ERROR;
    if ((count == 2 && p[1].revents != 0) || through.Woken()) return kWaitWoken;
    if (rc == 0) return 0;
    if (p[0].revents & POLLNVAL) {
        errno = EBADF;
        return SOCKET_ERROR;
    }
    // POLLERR or POLLHUP count as ready too: the send that follows fails.
    return 1;
}

int SocketWaitConnect(SOCKET s, int timeoutMs, int* error, const SocketWake* wake, SOCKET watchReadable)
{
    const int fd = Fd(s);
    if (fd < 0) {
        errno = EBADF;
        return SOCKET_ERROR;
    }
    pollfd p[3] = {{fd, POLLOUT, 0}, {Fd(watchReadable), POLLIN, 0}, {-1, POLLIN, 0}};
    const nfds_t count = WakeSlot(wake, &p[2]) ? 3 : 2;
    WakeWait through(wake, p, 2);
    if (through.Woken()) return kWaitWoken;
    const int rc = PollFor(p, count, timeoutMs);
    if (rc < 0) return SOCKET_ERROR;
    if ((count == 3 && p[2].revents != 0) || through.Woken()) return kWaitWoken;
    if (rc == 0) return 0;
    if (p[0].revents == 0) return p[1].revents != 0 ? 2 : 0;
    int soError = 0;
    socklen_t size = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) != 0) return SOCKET_ERROR;
    *error = soError;
    return 1;
}

int SocketWait(const SOCKET* sockets, const unsigned* want, unsigned* ready, int count, int timeoutMs,
               const SocketWake* wake)
{
    if (count < 0 || count > 8) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    pollfd fds[9];
    int slots[8];
    nfds_t used = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = 0;
        if (want[i] == 0) continue;
        const int fd = Fd(sockets[i]);
        if (fd < 0) {
            errno = ENOTSOCK;
            return SOCKET_ERROR;
        }
        fds[used].fd = fd;
        fds[used].events = static_cast<short>(((want[i] & kSocketReadable) ? POLLIN : 0) |
                                              ((want[i] & kSocketWritable) ? POLLOUT : 0));
        fds[used].revents = 0;
        slots[used++] = i;
    }
    const bool withWake = WakeSlot(wake, &fds[used]);
    const bool throughSockets = !withWake && wake != nullptr && wake->Valid();
    if (used == 0 && !withWake && !throughSockets) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    WakeWait through(wake, fds, used);
    if (through.Woken()) return kWaitWoken;
    if (used == 0 && throughSockets) return through.Pause(timeoutMs) ? kWaitWoken : 0;
    const int rc = PollFor(fds, used + (withWake ? 1 : 0), timeoutMs);
    if (rc < 0) return SOCKET_ERROR;
    if ((withWake && fds[used].revents != 0) || through.Woken()) return kWaitWoken;
    int n = 0;
    for (nfds_t k = 0; k < used; ++k) {
        const short got = fds[k].revents;
        if (got & POLLNVAL) {
            errno = EBADF;
            return SOCKET_ERROR;
        }
        const unsigned asked = want[slots[k]];
        unsigned r = 0;
        // A failed or closed connection is told by the receive or send that follows.
        if (got & (POLLERR | POLLHUP)) r = asked;
        if (got & POLLIN) r |= asked & kSocketReadable;
        if (got & POLLOUT) r |= asked & kSocketWritable;
        ready[slots[k]] = r;
        if (r != 0) ++n;
    }
    return n;
}

// Ends both directions but keeps the descriptor, which SocketClose still has to release.
int SocketShutdown(SOCKET s)
{
    return shutdown(Fd(s), SHUT_RDWR) == 0 ? 0 : SOCKET_ERROR;
}

int SocketShutdownSend(SOCKET s)
{
    return shutdown(Fd(s), SHUT_WR) == 0 ? 0 : SOCKET_ERROR;
}

int SocketPeek(SOCKET s)
{
    char byte;
    ssize_t n;
    do {
        n = recv(Fd(s), &byte, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int SocketPeekData(SOCKET s, char* buffer, int size)
{
    if (size <= 0) return 0;
    ssize_t n;
    do {
        n = recv(Fd(s), buffer, static_cast<std::size_t>(size), MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int SocketClose(SOCKET s)
{
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return close(Fd(s)) == 0 ? 0 : SOCKET_ERROR;
}

int SocketTimedOutError()
{
    return ETIMEDOUT;
}

int SocketLastError()
{
    return errno;
}

int SocketSetNoDelay(SOCKET s, bool on)
{
    int value = on ? 1 : 0;
    return setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : SOCKET_ERROR;
}

int SocketSelectRead(const SOCKET* sockets, bool* ready, int count, long seconds, long microseconds,
                     const SocketWake* wake)
{
    const bool withWake = wake != nullptr && wake->Valid();
    // select with nothing to wait on is an error in Winsock.
    if (count < 0 || (count == 0 && !withWake)) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    // Two sockets and the wake, as the relay waits, need no allocation.
    pollfd local[3];
    std::vector<pollfd> more;
    const size_t total = static_cast<size_t>(count) + (withWake && wake->Get() != INVALID_SOCKET ? 1 : 0);
    pollfd* fds = local;
    if (total > 3) {
        more.resize(total);
        fds = more.data();
    }
    for (int i = 0; i < count; ++i) {
        fds[i].fd = Fd(sockets[i]);
        // poll skips negative descriptors; select fails on a handle that is no socket.
        if (fds[i].fd < 0) {
            errno = ENOTSOCK;
            return SOCKET_ERROR;
        }
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    const bool ownHandle = withWake && WakeSlot(wake, &fds[count]);
    if (seconds < 0) seconds = 0;
    if (microseconds < 0) microseconds = 0;
    long long ms = static_cast<long long>(seconds) * 1000 + (microseconds + 999) / 1000;
    if (ms > INT_MAX) ms = INT_MAX;

    WakeWait through(wake, fds, static_cast<nfds_t>(count));
    if (through.Woken()) return kWaitWoken;
    if (count == 0 && !ownHandle) return through.Pause(static_cast<int>(ms)) ? kWaitWoken : 0;
    int rc = PollFor(fds, ownHandle ? total : static_cast<size_t>(count), static_cast<int>(ms));
    if (rc < 0) return SOCKET_ERROR;
    if ((ownHandle && fds[count].revents != 0) || through.Woken()) return kWaitWoken;
    int readable = 0;
    for (int i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return SOCKET_ERROR;
        }
        ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (ready[i]) ++readable;
    }
    return readable;
}

SocketWake::SocketWake(Kind kind) : m_kind(kind)
{
    if (kind == Kind::ThroughSockets) {
        m_watches.reset(new (std::nothrow) Watches);
        return;
    }
    // Never read: once signalled it stays readable for every later wait.
    m_handle = FromFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

SocketWake::~SocketWake()
{
    if (m_handle != INVALID_SOCKET) close(Fd(m_handle));
}

bool SocketWake::Valid() const
{
    return m_kind == Kind::ThroughSockets ? m_watches != nullptr : m_handle != INVALID_SOCKET;
}

void SocketWake::Forget(SOCKET, bool) {}

bool SocketWake::SignalShutsDownSockets() const
{
    return m_kind == Kind::ThroughSockets;
}

bool SocketWake::Signal()
{
    if (!Valid()) return false;
    if (m_kind == Kind::ThroughSockets) {
        std::lock_guard<std::mutex> hold(m_watches->lock);
        m_watches->signalled = true;
        // A socket that is shut down already, or is no connection, fails
        // here without harm: its wait has ended or ends on the flag.
        for (const Watches::Waiter* w = m_watches->waiters; w != nullptr; w = w->next)
            for (nfds_t i = 0; i < w->count; ++i)
                if (w->fds[i].fd >= 0) shutdown(w->fds[i].fd, SHUT_RDWR);
        m_watches->paused.notify_all();
        return true;
    }
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = write(Fd(m_handle), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // A counter that is full is signalled already.
    return n == static_cast<ssize_t>(sizeof one) || (n < 0 && errno == EAGAIN);
}

// Takes a name or numeric address; *out is written only on success. A name lookup can block the
// calling thread.
bool ResolveAddress(const char* host, int port, SocketAddress* out)
{
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return false;
    }
    char service[8];
    std::snprintf(service, sizeof service, "%d", port);

    // A null or empty host asks for the wildcard address, to listen on all interfaces.
    const bool anyHost = host == nullptr || *host == '\0';
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (anyHost ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    int rc = getaddrinfo(anyHost ? nullptr : host, service, &hints, &list);
    if (rc != 0) {
        // getaddrinfo has its own error codes and sets errno only for EAI_SYSTEM; the others are
        // mapped to one errno value for SocketLastError.
        if (rc != EAI_SYSTEM) errno = EHOSTUNREACH;
        return false;
    }
    // "localhost" and the wildcard may come as IPv6 first; IPv4 is what a
    // peer on the other end most likely listens on.
    const bool preferIpv4 = anyHost || strcasecmp(host, "localhost") == 0;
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
        errno = EAFNOSUPPORT;
        return false;
    }
    *out = SocketAddress();
    std::memcpy(out->bytes, chosen->ai_addr, chosen->ai_addrlen);
    out->length = static_cast<int>(chosen->ai_addrlen);
    freeaddrinfo(list);
    return true;
}

bool LocalSocketsSupported()
{
    return true;
}

bool LocalSocketAddress(const char* path, SocketAddress* out)
{
    sockaddr_un address = {};
    const std::size_t length = path ? std::strlen(path) : 0;
    static_assert(sizeof(address) <= sizeof(out->bytes), "socket address room");
    // The path must leave room for its terminator. An empty or null path is refused with the same
    // error.
    if (length == 0 || length >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    *out = SocketAddress();
    std::memcpy(out->bytes, &address, sizeof(address));
    // Counts the family field, the path and its terminating zero, which the cleared structure
    // supplies. On Linux "/tmp/a" gives 2 + 6 + 1 = 9.
    out->length = static_cast<int>(offsetof(sockaddr_un, sun_path) + length + 1);
    return true;
}

SOCKET SocketListen(const SocketAddress& address, int backlog)
{
    int fd = socket(SocketAddressFamily(address.Get()), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return INVALID_SOCKET;
    // Lets a restarted listener take its port back from connections in TIME_WAIT.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, address.Get(), static_cast<socklen_t>(address.length)) != 0 ||
        listen(fd, backlog) != 0) {
        // close may overwrite errno, and the caller needs the reason the setup failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return INVALID_SOCKET;
    }
    return FromFd(fd);
}

SOCKET SocketAccept(SOCKET listener)
{
    const int fd = Fd(listener);
    // A Winsock socket accepted from a non-blocking listener is non-blocking too.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return INVALID_SOCKET;
    const int acceptFlags = SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    int accepted;
    do {
        accepted = accept4(fd, nullptr, nullptr, acceptFlags);
    } while (accepted < 0 && errno == EINTR);
    return FromFd(accepted);
}

// Gives the port in host byte order, including one the kernel picked for a bind to port 0. Returns
// -1 on failure and for families without ports, such as local sockets.
int SocketLocalPort(SOCKET s)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

int MaxListenBacklog()
{
    // The kernel cuts a larger backlog down to this without a word.
    int value = 0;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(file, "%d", &value) != 1) value = 0;
        std::fclose(file);
    }
    // Falls back to the compile-time constant when the file cannot be read or holds no positive
    // number.
    return value > 0 ? value : SOMAXCONN;
}

bool SocketOutOfDescriptors(int error)
{
    // The process limit, the system-wide limit, and two forms of kernel memory shortage.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::string SocketPeerAddress(SOCKET s)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    // The numeric flags keep getnameinfo from asking a name server, which could block.
    if (getpeername(Fd(s), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    // Brackets separate the address's colons from the port's, as in [::1]:8080.
    if (address.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

SOCKET SocketDuplicate(SOCKET s)
{
    const int fd = Fd(s);
    return fd < 0 ? INVALID_SOCKET : FromFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool SocketByteCount(SOCKET s, std::uint64_t* bytes)
{
    struct tcp_info info;
    std::memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (getsockopt(Fd(s), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // A kernel too old to fill the counts in leaves them out of the length.
    if (length < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    *bytes = info.tcpi_bytes_received + info.tcpi_bytes_acked;
    return true;
}

} // namespace platform
