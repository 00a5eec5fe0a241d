#include "tests/support/Loopback.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "platform/Clock.h"

namespace testing_support {

void StartSockets()
{
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so Listener and ConnectTo can both call this freely.
    static const bool started = platform::SocketsStartup();
    (void)started;
}

platform::SocketAddress LoopbackAddress(int port)
{
    platform::SocketAddress address;
    if (!platform::ResolveAddress("127.0.0.1", port, &address)) throw std::runtime_error("resolve 127.0.0.1");
    return address;
}

Listener::Listener(int backlog)
{
    StartSockets();
    // Port 0 lets the system choose a free port, so the real number has to be read back before
    // m_Address can be built.
    m_Socket.Reset(platform::SocketListen(LoopbackAddress(0), backlog));
    if (!m_Socket.Valid()) throw std::runtime_error("listen on loopback");
    m_nPort = platform::SocketLocalPort(m_Socket.Get());
    m_Address = LoopbackAddress(m_nPort);
}

platform::ScopedSocket Listener::Accept(int timeoutMs)
{
    SOCKET s = m_Socket.Get();
    bool ready = false;
    // The wait is split into seconds and microseconds: 1500 ms becomes 1 and 500000.
    if (platform::SocketSelectRead(&s, &ready, 1, timeoutMs / 1000, (timeoutMs % 1000) * 1000L) <= 0)
        return platform::ScopedSocket();
    return platform::ScopedSocket(platform::SocketAccept(s));
}

platform::ScopedSocket ConnectTo(const platform::SocketAddress& address)
{
    StartSockets();
    platform::ScopedSocket s(platform::SocketCreate(platform::SocketAddressFamily(address.Get())));
    if (!s.Valid()) return s;
    if (platform::SocketConnect(s.Get(), address.Get(), address.length) != 0) s.Reset();
    return s;
}

SocketPair MakeSocketPair()
{
    Listener listener;
    SocketPair pair;
    // Connecting before accepting works on one thread because the listening socket's backlog takes
    // the connection in.
    pair.nearEnd = ConnectTo(listener.Address());
    pair.farEnd = listener.Accept();
    if (!pair.nearEnd.Valid() || !pair.farEnd.Valid()) throw std::runtime_error("socket pair");
    return pair;
}

bool SendAll(SOCKET s, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        int n = platform::SocketSend(s, data.data() + sent, static_cast<int>(data.size() - sent));
        if (n == SOCKET_ERROR) return false;
        // A send may take only part of the data; the next one starts after the bytes already
        // taken.
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// One receive within the remaining time: >0 bytes, 0 closed, -1 error,
// -2 deadline passed.
int ReceiveSome(SOCKET s, char* buffer, int size, std::uint64_t deadline)
{
    std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) return -2;
    // The check above keeps this unsigned subtraction from wrapping to a huge wait.
    long left = static_cast<long>(deadline - now);
    bool ready = false;
    int selected = platform::SocketSelectRead(&s, &ready, 1, left / 1000, (left % 1000) * 1000L);
    if (selected == 0) return -2;
    if (selected < 0) return -1;
    int n = platform::SocketRecv(s, buffer, size);
    return n == SOCKET_ERROR ? -1 : n;
}

} // namespace

std::string ReadExactly(SOCKET s, std::size_t count, int timeoutMs)
{
    std::string out;
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
    char buffer[65536];
    while (out.size() < count) {
        // Asking for no more than is missing leaves later bytes in the socket: for a count of
        // 70000, a full first read of 65536 is followed by a request for 4464.
        int want = static_cast<int>(std::min<std::size_t>(sizeof(buffer), count - out.size()));
        int n = ReceiveSome(s, buffer, want, deadline);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string ReadUntil(SOCKET s, const std::string& needle, int timeoutMs, std::string* rest)
{
    std::string out;
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
    char buffer[65536];
    for (;;) {
        // Searching all the text so far finds a needle that was split between two receives.
        std::size_t at = out.find(needle);
        if (at != std::string::npos) {
            // The tail must be copied before the resize drops it: with "OK;abc" and the needle
            // ";", rest gets "abc" and out keeps "OK;".
            if (rest) *rest = out.substr(at + needle.size());
            out.resize(at + needle.size());
            return out;
        }
        int n = ReceiveSome(s, buffer, sizeof(buffer), deadline);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ReadUntilClosed(SOCKET s, int timeoutMs, bool* closed)
{
    std::string out;
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
    char buffer[65536];
    for (;;) {
        int n = ReceiveSome(s, buffer, sizeof(buffer), deadline);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // An error counts as closed too; only the passed deadline, -2, gives false.
        if (closed) *closed = n == 0 || n == -1;
        return out;
    }
}

bool WaitForClose(SOCKET s, int timeoutMs)
{
    bool closed = false;
    ReadUntilClosed(s, timeoutMs, &closed);
    return closed;
}

bool StaysQuiet(SOCKET s, int milliseconds)
{
    char byte;
    // Data, a close and an error all give false, and a byte that does arrive is consumed.
    return ReceiveSome(s, &byte, 1, platform::MonotonicMs() + static_cast<std::uint64_t>(milliseconds)) == -2;
}

std::string RandomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

} // namespace testing_support
