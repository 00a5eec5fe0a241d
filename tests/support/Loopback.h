// Loopback sockets for tests: listeners, connected pairs and reads with a
// deadline, all through the platform layer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Sockets.h"

namespace testing_support {

// Once per test program (Winsock start-up).
void StartSockets();

class Listener {
public:
    explicit Listener(int backlog = 16);
    SOCKET Get() const { return m_Socket.Get(); }
    int Port() const { return m_nPort; }
    const platform::SocketAddress& Address() const { return m_Address; }
    // Waits up to timeoutMs for a connection; invalid on time-out.
    platform::ScopedSocket Accept(int timeoutMs = 10000);

private:
    platform::ScopedSocket m_Socket;
    platform::SocketAddress m_Address;
    int m_nPort = -1;
};

platform::SocketAddress LoopbackAddress(int port);
// A blocking connect; invalid on failure.
platform::ScopedSocket ConnectTo(const platform::SocketAddress& address);

// Two connected ends: `near` for the test, `far` for the code under test.
struct SocketPair {
    platform::ScopedSocket nearEnd;
    platform::ScopedSocket farEnd;
};
SocketPair MakeSocketPair();

bool SendAll(SOCKET s, const std::string& data);
// Reads until exactly `count` bytes or the deadline; returns what came.
std::string ReadExactly(SOCKET s, std::size_t count, int timeoutMs = 10000);
// Reads until `needle` has arrived (returns everything up to and including
// it and leaves nothing unread that came with it in `rest`), or the deadline.
std::string ReadUntil(SOCKET s, const std::string& needle, int timeoutMs = 10000, std::string* rest = nullptr);
// Reads until the peer closes or the deadline; *closed tells which.
std::string ReadUntilClosed(SOCKET s, int timeoutMs = 10000, bool* closed = nullptr);
// True when the peer has closed within the deadline (data before is dropped).
bool WaitForClose(SOCKET s, int timeoutMs = 10000);
// True when nothing arrives and the peer stays open for the whole time.
bool StaysQuiet(SOCKET s, int milliseconds);

// Bytes that cover every value, reproducible from the seed.
std::string RandomBytes(std::size_t size, std::uint32_t seed);

} // namespace testing_support
