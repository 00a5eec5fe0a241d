// TLS between dodarar and the mail server. The module only ever speaks plain
// text: dodarar opens the server's connection and its TLS itself (at once,
// or after the greeting with STLS), hands the module one end of a socket
// pair, and bridges the other end to the TLS connection.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Sockets.h"
#include "platform/Tls.h"

namespace host {

enum class ServerTlsMode { Off, Implicit, StartTls };

struct ServerTlsSettings {
    ServerTlsMode mode = ServerTlsMode::Off;
    std::string caFile;     // trusted besides the system's store; empty for none
    std::string serverName; // checked in the certificate and sent as SNI; empty: the host of --server
};

struct ServerTlsTimings {
    int connectMs = 20000;   // the TCP connect
    int handshakeMs = 20000; // greeting, STLS and the handshake together
    int stallMs = 60000;     // a side that takes no byte while bytes wait for it
};

// Connects to the server and sets TLS up over the connection, checking the
// certificate for name. With StartTls the greeting is read first, STLS sent
// and its +OK awaited; *greeting then holds the greeting, which the module
// must see first. False with *why set (a few words for the client and the
// log). The waits include wake, which a stop signals; it must be this
// connection's alone (on Windows it keeps the socket's event while it
// waits, and lets go of it before returning).
bool OpenServerTls(const platform::TlsTrust& trust, const platform::SocketAddress& address, ServerTlsMode mode,
                   const std::string& name, const ServerTlsTimings& timings, platform::SocketWake* wake,
                   platform::ScopedSocket* server, platform::TlsClient* tls, std::string* greeting,
                   std::string* why);

struct BridgeTotals {
    std::uint64_t toServer = 0; // plain bytes the module sent and the server took
    std::uint64_t toModule = 0; // plain bytes the server sent and the module's end took
    std::string end;            // why the bridge ended
};

// Moves plain text both ways between moduleEnd and the TLS connection until
// one side has ended and what it sent has reached the other, or a side
// takes no byte for stallMs while bytes wait for it. Neither direction
// waits for the other: each has its own buffer, and a side is not read
// while the buffer it feeds is full. first goes to the module before
// anything the server sends. Both sockets are made non-blocking; they stay
// the caller's.
void RunBridge(SOCKET moduleEnd, SOCKET server, platform::TlsClient* tls, const std::string& first,
               const ServerTlsTimings& timings, BridgeTotals* totals);

// A line for the client: "-ERR dodarar: " and the text, with no line break inside.
std::string RefusalLine(const std::string& text);

} // namespace host
