#include "host/ServerTls.h"

#include <algorithm>
#include <vector>

#include "platform/Clock.h"

namespace host {
namespace {

constexpr std::size_t kMaxLine = 4096;            // a greeting or an STLS answer
constexpr int kBridgeBlock = 64 * 1024;           // one read from either side
constexpr std::size_t kBridgeHigh = 256 * 1024;   // a side is not read while its buffer holds this much
constexpr int kIdleSliceMs = 60000;               // nothing waits: look again after this long

// Waits until the socket is ready for what want asks, up to deadline:
// 1 ready, 0 timed out, -1 failed, -2 stopped.
int WaitUntil(SOCKET s, unsigned want, std::uint64_t deadline, const platform::SocketWake* stop)
{
    const std::uint64_t now = platform::MonotonicMs();
    if (now >= deadline) return 0;
    unsigned ready = 0;
    const int rc = platform::SocketWait(&s, &want, &ready, 1, static_cast<int>(deadline - now), stop);
    if (rc == platform::kWaitWoken) return -2;
    if (rc == SOCKET_ERROR) return -1;
    return rc > 0 ? 1 : 0;
}

bool Connect(const platform::SocketAddress& address, int timeoutMs, const platform::SocketWake* stop,
             platform::ScopedSocket* server, std::string* why)
{
    platform::ScopedSocket s(platform::SocketCreate(platform::SocketAddressFamily(address.Get())));
    if (!s.Valid() || platform::SocketSetBlocking(s.Get(), false) != 0) {
        *why = "cannot make a socket (error " + std::to_string(platform::SocketLastError()) + ")";
        return false;
    }
    platform::SocketSetNoDelay(s.Get(), true); // a latency nicety; a failure changes nothing else
    if (platform::SocketConnect(s.Get(), address.Get(), address.length) != 0) {
        const int error = platform::SocketLastError();
        if (!platform::SocketConnectInProgress(error)) {
            *why = "cannot connect to the server (error " + std::to_string(error) + ")";
            return false;
        }
        int result = 0;
        const int rc = platform::SocketWaitConnect(s.Get(), timeoutMs, &result, stop);
        if (rc == platform::kWaitWoken) {
            *why = "stopping";
            return false;
        }
        if (rc == 0) {
            *why = "the server did not answer the connect within " + std::to_string(timeoutMs / 1000) + " s";
            return false;
        }
        if (rc != 1 || result != 0) {
            *why = "cannot connect to the server (error " +
                   std::to_string(rc == 1 ? result : platform::SocketLastError()) + ")";
            return false;
        }
    }
    *server = std::move(s);
    return true;
}

// One plain line from the server before TLS; nothing may follow it, since
// the server waits for our command.
bool ReadPlainLine(SOCKET s, std::uint64_t deadline, const platform::SocketWake* stop, std::string* line,
                   std::string* why)
{
    line->clear();
    char buffer[512];
    for (;;) {
        const int got = platform::SocketRecv(s, buffer, sizeof buffer);
        if (got > 0) {
            line->append(buffer, static_cast<std::size_t>(got));
            const std::size_t end = line->find('\n');
            if (end != std::string::npos) {
                if (end + 1 != line->size()) {
                    *why = "the server sent more than one line before TLS";
                    return false;
                }
                return true;
            }
            if (line->size() > kMaxLine) {
                *why = "the server's line before TLS is too long";
                return false;
            }
            continue;
        }
        if (got == 0) {
            *why = "the server closed the connection before TLS";
            return false;
        }
        const int error = platform::SocketLastError();
        if (!platform::SocketWouldBlock(error)) {
            *why = "the connection to the server failed before TLS (error " + std::to_string(error) + ")";
            return false;
        }
        const int rc = WaitUntil(s, platform::kSocketReadable, deadline, stop);
        if (rc == 1) continue;
        *why = rc == -2 ? "stopping" : rc == 0 ? "the server did not answer in time before TLS" : "waiting for the server failed";
        return false;
    }
}

bool SendPlain(SOCKET s, const std::string& text, std::uint64_t deadline, const platform::SocketWake* stop,
               std::string* why)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        const int n = platform::SocketSend(s, text.data() + sent, static_cast<int>(text.size() - sent));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int error = platform::SocketLastError();
        if (n == SOCKET_ERROR && platform::SocketWouldBlock(error) &&
            WaitUntil(s, platform::kSocketWritable, deadline, stop) == 1) {
            continue;
        }
        *why = "cannot send STLS to the server";
        return false;
    }
    return true;
}

// Whether a status line begins with the given indicator.
bool Begins(const std::string& line, const char* indicator)
{
    return line.compare(0, std::char_traits<char>::length(indicator), indicator) == 0;
}

std::string WithoutLineEnd(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

} // namespace

std::string RefusalLine(const std::string& text)
{
    std::string line = "-ERR dodarar: ";
    for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
    return line + "\r\n";
}

bool OpenServerTls(const platform::TlsTrust& trust, const platform::SocketAddress& address, ServerTlsMode mode,
                   const std::string& name, const ServerTlsTimings& timings, platform::SocketWake* wake,
                   platform::ScopedSocket* server, platform::TlsClient* tls, std::string* greeting,
                   std::string* why)
{
    greeting->clear();
    platform::ScopedSocket s;
    if (!Connect(address, timings.connectMs, wake, &s, why)) return false;
    // Declared after s, so that the wake lets go of the socket before it closes.
    struct Release {
        platform::SocketWake* wake;
        SOCKET socket;
        ~Release() { wake->Forget(socket); }
    } release{wake, s.Get()};
    const platform::SocketWake* stop = wake;
    const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timings.handshakeMs);

    if (mode == ServerTlsMode::StartTls) {
        std::string line;
        if (!ReadPlainLine(s.Get(), deadline, stop, &line, why)) return false;
        if (!Begins(line, "+OK")) {
            *why = "the server's greeting is not +OK: " + WithoutLineEnd(line).substr(0, 100);
            return false;
        }
        *greeting = line;
        if (!SendPlain(s.Get(), "STLS\r\n", deadline, stop, why)) return false;
        if (!ReadPlainLine(s.Get(), deadline, stop, &line, why)) return false;
        if (!Begins(line, "+OK")) {
            *why = "the server refused STLS: " + WithoutLineEnd(line).substr(0, 100);
            return false;
        }
    }

    if (!tls->Begin(trust, s.Get(), name, why)) return false;
    for (;;) {
        std::string error;
        const platform::TlsStatus status = tls->Handshake(&error);
        if (status == platform::TlsStatus::Done) break;
        if (status == platform::TlsStatus::Failed || status == platform::TlsStatus::Closed) {
            *why = error.empty() ? "the handshake failed" : error;
            return false;
        }
        const unsigned want = status == platform::TlsStatus::WantRead ? platform::kSocketReadable
                                                                      : platform::kSocketWritable;
        const int rc = WaitUntil(s.Get(), want, deadline, stop);
        if (rc == 1) continue;
        *why = rc == -2 ? "stopping"
               : rc == 0 ? "the handshake did not end within " + std::to_string(timings.handshakeMs / 1000) + " s"
                         : "waiting for the server failed";
        return false;
    }
    *server = std::move(s);
    return true;
}

namespace {

// One direction's bytes: appended at the back, taken from the front.
class Queue {
public:
    std::size_t Size() const { return m_bytes.size() - m_front; }
    bool Empty() const { return Size() == 0; }
    const char* Data() const { return m_bytes.data() + m_front; }
    void Append(const char* data, std::size_t length) { m_bytes.insert(m_bytes.end(), data, data + length); }
    void Take(std::size_t count)
    {
        m_front += count;
        if (m_front == m_bytes.size()) {
            m_bytes.clear();
            m_front = 0;
        } else if (m_front >= kBridgeHigh) {
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_front));
            m_front = 0;
        }
    }

private:
    std::vector<char> m_bytes;
    std::size_t m_front = 0;
};

unsigned WantOf(platform::TlsStatus status)
{
    switch (status) {
    case platform::TlsStatus::WantRead:
        return platform::kSocketReadable;
    case platform::TlsStatus::WantWrite:
        return platform::kSocketWritable;
    case platform::TlsStatus::Done:
    case platform::TlsStatus::Closed:
    case platform::TlsStatus::Failed:
        return 0;
    }
    return 0;
}

} // namespace

void RunBridge(SOCKET moduleEnd, SOCKET server, platform::TlsClient* tls, const std::string& first,
               const ServerTlsTimings& timings, BridgeTotals* totals)
{
    *totals = BridgeTotals();
    platform::SocketSetBlocking(moduleEnd, false);
    platform::SocketSetBlocking(server, false);
    // Waits on Windows keep each socket's event in a wake; this one is the
    // bridge's own, never signalled: the module ends the bridge by closing
    // its end.
    platform::SocketWake wake;
    Queue toModule;
    Queue toServer;
    toModule.Append(first.data(), first.size());
    std::vector<char> block(kBridgeBlock);
    bool moduleEnded = false;
    bool serverEnded = false;
    std::string serverEnd = "the server closed the connection";
    unsigned readWant = 0;  // what the last TLS read waits for
    unsigned writeWant = 0; // what the last TLS write waits for
    bool moduleBlocked = false;
    std::uint64_t moduleTookMs = platform::MonotonicMs(); // the last byte the module's end took
    std::uint64_t serverTookMs = moduleTookMs;            // the last byte the server took

    for (;;) {
        const std::uint64_t now = platform::MonotonicMs();
        readWant = 0;
        // A side left unread because its buffer was full is read again as
        // soon as there is room, without a wait: its socket may well have
        // told all it will tell already.
        bool serverLeftUnread = false;
        bool moduleLeftUnread = false;
        while (!serverEnded) {
            if (toModule.Size() >= kBridgeHigh) {
                serverLeftUnread = true;
                break;
            }
            int got = 0;
            std::string error;
            const platform::TlsStatus status = tls->Read(block.data(), kBridgeBlock, &got, &error);
            if (status == platform::TlsStatus::Done) {
                toModule.Append(block.data(), static_cast<std::size_t>(got));
                continue;
            }
            readWant = WantOf(status);
            if (status == platform::TlsStatus::Failed) {
                serverEnded = true;
                serverEnd = "the server's connection failed (" + error + ")";
            } else if (status == platform::TlsStatus::Closed) {
                serverEnded = true;
            }
            break;
        }

        moduleBlocked = false;
        while (!toModule.Empty()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(toModule.Size(), kBridgeHigh));
            const int sent = platform::SocketSend(moduleEnd, toModule.Data(), chunk);
            if (sent > 0) {
                toModule.Take(static_cast<std::size_t>(sent));
                totals->toModule += static_cast<std::uint64_t>(sent);
                moduleTookMs = now;
                continue;
            }
            if (sent == SOCKET_ERROR && platform::SocketWouldBlock(platform::SocketLastError())) {
                moduleBlocked = true;
                break;
            }
            totals->end = "the module's end of the connection failed";
            tls->Close();
            wake.Forget(moduleEnd);
            wake.Forget(server);
            return;
        }

        while (!moduleEnded) {
            if (toServer.Size() >= kBridgeHigh) {
                moduleLeftUnread = true;
                break;
            }
            const int got = platform::SocketRecv(moduleEnd, block.data(), kBridgeBlock);
            if (got > 0) {
                toServer.Append(block.data(), static_cast<std::size_t>(got));
                continue;
            }
            if (got == SOCKET_ERROR && platform::SocketWouldBlock(platform::SocketLastError())) break;
            moduleEnded = true; // closed, or failed: either way nothing more comes
        }

        writeWant = 0;
        while (!toServer.Empty() && !serverEnded) {
            const int chunk = static_cast<int>(std::min<std::size_t>(toServer.Size(), kBridgeBlock));
            int taken = 0;
            std::string error;
            const platform::TlsStatus status = tls->Write(toServer.Data(), chunk, &taken, &error);
            if (status == platform::TlsStatus::Done) {
                toServer.Take(static_cast<std::size_t>(taken));
                totals->toServer += static_cast<std::uint64_t>(taken);
                serverTookMs = now;
                continue;
            }
            writeWant = WantOf(status);
            if (status == platform::TlsStatus::Failed || status == platform::TlsStatus::Closed) {
                serverEnded = true;
                serverEnd = "the server's connection failed (" + (error.empty() ? std::string("closed") : error) + ")";
            }
            break;
        }

        if (moduleEnded && (toServer.Empty() || serverEnded)) {
            totals->end = "the module closed the connection";
            break;
        }
        if (serverEnded && toModule.Empty()) {
            totals->end = serverEnd;
            break;
        }

        if ((serverLeftUnread && !serverEnded && toModule.Size() < kBridgeHigh) ||
            (moduleLeftUnread && !moduleEnded && toServer.Size() < kBridgeHigh)) {
            continue;
        }

        // A side that takes nothing while bytes wait for it ends the bridge.
        std::uint64_t deadline = now + kIdleSliceMs;
        if (!toModule.Empty()) deadline = std::min<std::uint64_t>(deadline, moduleTookMs + timings.stallMs);
        if (!toServer.Empty() && !serverEnded) deadline = std::min<std::uint64_t>(deadline, serverTookMs + timings.stallMs);
        if (now >= deadline) {
            totals->end = !toModule.Empty() && now >= moduleTookMs + timings.stallMs
                              ? "the module's end took nothing for " + std::to_string(timings.stallMs) + " ms"
                              : "the server took nothing for " + std::to_string(timings.stallMs) + " ms";
            break;
        }

        SOCKET sockets[2] = {moduleEnd, server};
        unsigned want[2] = {0, 0};
        if (!moduleEnded && toServer.Size() < kBridgeHigh) want[0] |= platform::kSocketReadable;
        if (moduleBlocked) want[0] |= platform::kSocketWritable;
        want[1] = readWant | writeWant;
        unsigned ready[2] = {0, 0};
        const int rc = platform::SocketWait(sockets, want, ready, 2, static_cast<int>(deadline - now), &wake);
        if (rc == SOCKET_ERROR) {
            totals->end = "waiting in the bridge failed (error " + std::to_string(platform::SocketLastError()) + ")";
            break;
        }
    }
    tls->Close();
    wake.Forget(moduleEnd);
    wake.Forget(server);
}

} // namespace host
