// Stream sockets: the Winsock calls themselves.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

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
    return socket(family, SOCK_STREAM, 0);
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

int SocketWaitWritable(SOCKET s, int timeoutMs, const SocketWake* wake)
{
    // Winsock reports a failed connection in the exception set only.
    fd_set writable;
    fd_set failed;
    fd_set woken;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_ZERO(&woken);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const bool withWake = wake != nullptr && wake->Valid();
    if (withWake) FD_SET(wake->Get(), &woken);
    timeval timeout;
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    int rc = select(0, withWake ? &woken : nullptr, &writable, &failed, timeoutMs < 0 ? nullptr : &timeout);
    if (rc == SOCKET_ERROR) return SOCKET_ERROR;
    if (withWake && FD_ISSET(wake->Get(), &woken)) return kWaitWoken;
    return rc == 0 ? 0 : 1;
}

int SocketWaitConnect(SOCKET s, int timeoutMs, int* error, const SocketWake* wake)
{
    const int rc = SocketWaitWritable(s, timeoutMs, wake);
    if (rc != 1) return rc;
    int soError = 0;
    int size = sizeof soError;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size) != 0) return SOCKET_ERROR;
    *error = soError;
    return 1;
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

int SocketClose(SOCKET s)
{
    return closesocket(s);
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

int SocketSelectRead(const SOCKET* sockets, bool* ready, int count, long seconds, long microseconds,
                     const SocketWake* wake)
{
    const bool withWake = wake != nullptr && wake->Valid();
    if (count < 0 || count + (withWake ? 1 : 0) > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; ++i) FD_SET(sockets[i], &readable);
    if (withWake) FD_SET(wake->Get(), &readable);
    timeval timeout;
    timeout.tv_sec = seconds;
    timeout.tv_usec = microseconds;
    int rc = select(0, &readable, nullptr, nullptr, &timeout);
    if (rc == SOCKET_ERROR) return SOCKET_ERROR;
    if (withWake && FD_ISSET(wake->Get(), &readable)) return kWaitWoken;
    for (int i = 0; i < count; ++i) ready[i] = FD_ISSET(sockets[i], &readable) != 0;
    return rc;
}

SocketWake::SocketWake()
{
    // A datagram sent to itself: once it has arrived the socket stays
    // readable, since nobody reads it.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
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
        closesocket(s);
        return;
    }
    m_handle = s;
}

SocketWake::~SocketWake()
{
    if (Valid()) closesocket(m_handle);
}

bool SocketWake::Signal()
{
    if (!Valid()) return false;
    // One datagram is enough; a full queue is signalled already.
    const int sent = send(m_handle, "w", 1, 0);
    return sent == 1 || WSAGetLastError() == WSAEWOULDBLOCK;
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

} // namespace platform
