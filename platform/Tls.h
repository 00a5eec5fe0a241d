// TLS client connections over a connected, non-blocking stream socket: the
// system's TLS (OpenSSL on POSIX, SChannel on Windows). The server's
// certificate is checked against the system's trust store, plus a CA file
// when one is given, and against the name asked for.
#pragma once

#include <memory>
#include <string>

#include "platform/Sockets.h"

namespace platform {

// Whether this build speaks TLS at all; where it does not, every Open fails
// and says so.
bool TlsAvailable();

// What a step of a TLS connection came to. WantRead and WantWrite: wait
// until the socket is readable or has room, then make the same call again.
enum class TlsStatus { Done, WantRead, WantWrite, Closed, Failed };

// The trust one program's connections share: the system's store and an
// optional CA file. From any thread once opened.
class TlsTrust {
public:
    TlsTrust();
    ~TlsTrust();
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    // caFile: PEM certificates trusted besides the system's; empty for none.
    bool Open(const std::string& caFile, std::string* error);
    bool IsOpen() const { return m_state != nullptr; }

    struct State;
    State* Get() const { return m_state.get(); }

private:
    std::unique_ptr<State> m_state;
};

// One client connection; used by one thread at a time. The socket stays the
// caller's: the connection never closes it.
class TlsClient {
public:
    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // serverName is checked against the certificate: a DNS name (also sent
    // as SNI) or a numeric address.
    bool Begin(const TlsTrust& trust, SOCKET s, const std::string& serverName, std::string* error);
    // Done once the handshake and the certificate check have passed; on
    // Failed, *error says why in a few words.
    TlsStatus Handshake(std::string* error);
    // Up to size bytes of plain text: *count > 0 with Done; Closed when the
    // server ended the stream.
    TlsStatus Read(char* buffer, int size, int* count, std::string* error);
    // Up to length bytes; *count of them taken with Done.
    TlsStatus Write(const char* data, int length, int* count, std::string* error);
    // Says goodbye to the server (close_notify) as far as the socket takes
    // it now; never waits.
    void Close();
    // The protocol and cipher agreed, for a log line.
    std::string Description() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace platform
