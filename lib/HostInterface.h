// What the module and its host speak: the host's function table, the records
// passed through it, and the module's exports. A host needs this header and
// nothing else of ours; it compiles as C (C99 on) and as C++.
//
// Mail reaches the client unscanned in these cases only:
// - the scan entry returns RARE_SCAN_RESULT_ERROR (-1): the message is
//   delivered all the same;
// - CreateScanContext returns null, or GetConfiguration fails (or the
//   module has no memory for a POP3 session): the whole connection runs as
//   a plain relay, nothing held or scanned;
// - a message's content grows past LimitSize * 1024 bytes before its end
//   has come: what was held goes out, the rest straight from the server.
// STLS never goes through: the module refuses it, since nothing inside TLS
// could be scanned; a host that wants TLS ends it itself.
// A message that cannot be held or delivered whole drops both connections
// instead, so the client gets no termination line and the server keeps it.
#ifndef VEDA_HOST_INTERFACE_H
#define VEDA_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

// SOCKET and struct sockaddr are the system's own, so that the host passes
// its handles and addresses as they are. The one system #ifdef this side of
// platform/. On Windows include this before <windows.h>, as winsock2.h asks.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
// A descriptor held in a pointer-sized integer, as on Windows; the module's
// socket layer names the same type, and C++ refuses the pair should they
// ever differ.
typedef uintptr_t SOCKET;
#endif

#if defined(__cplusplus)
#define VEDA_HOST_STATIC_ASSERT(condition, text) static_assert(condition, text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEDA_HOST_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#else
// C99 has no static assertion: an array of negative size stops the build.
#define VEDA_HOST_ASSERT_NAME2(line) veda_host_static_assert_##line
#define VEDA_HOST_ASSERT_NAME(line) VEDA_HOST_ASSERT_NAME2(line)
#define VEDA_HOST_STATIC_ASSERT(condition, text) typedef char VEDA_HOST_ASSERT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif

// Identifies POP3 in every call to the host.
#define kPop3ProtocolId ((int32_t)1)

// Codes the module gives the host's ReportError.
#define kErrorNoServerAddress ((int32_t)-3) // ZuzaMain without a server address
#define kErrorOutOfMemory ((int32_t)-7)     // no memory to hold a message
#define kErrorTempFile ((int32_t)-8)        // the message file cannot be made, written or removed
#define kErrorFileNotOpened ((int32_t)-10)  // the message file cannot be opened or read back
// Never reported: a server that cannot be reached ends the session, and
// ZuzaMain still returns 0.
#define kErrorServerSocket ((int32_t)-11)

// The scan entry's answer for "no verdict"; the module then delivers the
// message unscanned. Every other answer is taken as done.
#define RARE_SCAN_RESULT_ERROR ((int32_t)-1)

#ifdef __cplusplus
extern "C" {
#endif

VEDA_HOST_STATIC_ASSERT(sizeof(SOCKET) == sizeof(void*), "SOCKET is pointer-sized");

// The host's record of one intercepted connection; the module reads only
// the value at offset 164 and otherwise copies the record whole.
typedef struct ProxyConnectionInfo {
    unsigned char hostData[164];
    uint32_t remoteSocketCookie;
    unsigned char moreHostData[656];
} ProxyConnectionInfo;
VEDA_HOST_STATIC_ASSERT(sizeof(ProxyConnectionInfo) == 824, "connection record size");
VEDA_HOST_STATIC_ASSERT(offsetof(ProxyConnectionInfo, remoteSocketCookie) == 164, "cookie offset");

// The POP3 settings the host supplies per connection.
typedef struct Pop3Configuration {
    // Units of 1024 bytes of a message's content (unstuffed, without its
    // termination line). Within it a message is held and scanned; one whose
    // content passes it before its end has come is not scanned at all.
    uint32_t LimitSize;
    // Milliseconds between keep-alive lines: "Comments:  " header lines to
    // the client while its message is held and scanned, NOOPs to a server
    // that owes nothing while the message is scanned and delivered. 0: none.
    uint32_t IntervalLength;
    // Milliseconds of pause before each block of a delivered message and
    // each keep-alive NOOP; 0 delivers at full speed.
    uint32_t SendDelay;
} Pop3Configuration;
VEDA_HOST_STATIC_ASSERT(sizeof(Pop3Configuration) == 12, "configuration size");

// The record passed to the host's scan entry.
typedef struct ScanRequest {
    int32_t version;            // always 1
    int32_t reserved1;          // always 0
    int32_t reserved2;          // always 0
    char* path;                 // 260-byte buffer with the message file's path; in and out
    int32_t connectionInfoSize; // 824
    ProxyConnectionInfo* connectionInfo; // a copy of the connection's record
} ScanRequest;
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(ScanRequest) == 40, "scan request size");
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(ScanRequest, path) == 16, "scan request path");
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(ScanRequest, connectionInfoSize) == 24,
                        "scan request size field");
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(ScanRequest, connectionInfo) == 32, "scan request record");

// The host's entries. The module calls each of them only on the thread
// inside ZuzaMain or ZuzaMainEx, for that call's connection: never on a
// thread of its own (its keep-alive workers only talk to the peers), and
// never from ZuzaInit, ZuzaExit or ZuzaDisconnectAllSessions. Connections
// run at once, so every entry must take calls from several threads
// together. An entry should not throw; one that does ends its connection,
// and ZuzaMain returns -1.

// With kPop3ProtocolId and one of the kError codes above, or the result a
// failed GetConfiguration gave. For the host's log: the module has already
// acted. -3: nothing was relayed. -7, -8, -10: a message could not be held,
// written or read back, and both connections are dropped; but -8 also when
// a message's file could not be removed afterwards, which then stays behind.
typedef void (*PFN_ReportError)(int32_t protocolId, int32_t code);

// With a 260-byte buffer and its size, each time the server answers a RETR
// with +OK, before the message is held. The host writes a NUL-terminated
// absolute folder, which the module makes when it is missing. An empty or
// relative one, or one where no file can be made, drops both connections
// (kErrorTempFile).
typedef void (*PFN_GetTempDirectory)(char* buffer, int32_t size);

// With kind 1, reserved 0, a Pop3Configuration and *size 12, once per
// connection, right after CreateScanContext gave a context. 0 when the
// record is filled. Any other result goes back to ReportError, and the
// connection runs as a plain relay, unscanned.
typedef int32_t (*PFN_GetConfiguration)(int32_t kind, int32_t reserved, void* record, uint64_t* size);

// Entries 3 to 7: never called; they may be null.
typedef void (*PFN_HostReserved)(void);

// With kPop3ProtocolId, once per connection as its session starts. The
// context comes back in every Scan of the connection. Null refuses it: the
// connection runs as a plain relay, nothing held or scanned, and
// GetConfiguration is not called.
typedef void* (*PFN_CreateScanContext)(int32_t protocolId);

// Once for every context CreateScanContext gave (also when the
// configuration then failed), when its connection has ended, before
// ZuzaMain returns.
typedef void (*PFN_ReleaseScanContext)(void* context);

// Once for each retrieved message held whole within the limit. The relay
// waits meanwhile; the keep-alive lines keep both peers waiting. The path
// names the held file: the message unstuffed, without its termination
// line. The host may rewrite that file, or write another path into the
// buffer; after the call the module delivers the file the path names,
// stuffed and terminated, and then deletes it (a held file the host no
// longer names is the host's to remove). RARE_SCAN_RESULT_ERROR: no
// verdict, and the file is delivered unscanned. Any other result: the file
// is delivered as it stands. A file that cannot be opened (removed, or the
// path emptied) is tried again for 2 s, and then both connections are
// dropped: this is how a host withholds a message.
typedef int32_t (*PFN_Scan)(void* context, ScanRequest* request);

// From ZuzaMain only: once per connection, with the socket the module has
// just made for the server, before it connects, and remoteSocketCookie of
// the connection's record. The socket stays the module's; the host must not
// close it.
typedef void (*PFN_NotifyRemoteSocket)(SOCKET socket, uint32_t cookie);

// Entry N lies at byte offset 8 * N. The module keeps the pointer given to
// ZuzaInit, not a copy.
typedef struct HostFunctionTable {
    PFN_ReportError ReportError;               // 0
    PFN_GetTempDirectory GetTempDirectory;     // 1
    PFN_GetConfiguration GetConfiguration;     // 2
    PFN_HostReserved Reserved[5];              // 3..7
    PFN_CreateScanContext CreateScanContext;   // 8
    PFN_ReleaseScanContext ReleaseScanContext; // 9
    PFN_Scan Scan;                             // 10
    PFN_NotifyRemoteSocket NotifyRemoteSocket; // 11
} HostFunctionTable;
VEDA_HOST_STATIC_ASSERT(offsetof(HostFunctionTable, CreateScanContext) == 8 * sizeof(void*), "entry 8");
VEDA_HOST_STATIC_ASSERT(offsetof(HostFunctionTable, NotifyRemoteSocket) == 11 * sizeof(void*), "entry 11");

// The module's exports, as a host resolves them by name.

// First, before any other export. The table must stay valid and unchanged
// until ZuzaExit has returned; reserved is not used. 0, or -1 for a null
// table.
typedef int32_t (*PFN_ZuzaInit)(HostFunctionTable* pFunc, void* reserved);

// Last. Breaks every session as ZuzaDisconnectAllSessions does, waits until
// every ZuzaMain and ZuzaMainEx has returned (but the one it is called
// from, through a host entry) and stops the module's own threads. Returns
// 0; the module may be unloaded then.
typedef int32_t (*PFN_ZuzaExit)(void);

// On a host thread per intercepted connection; many run at once. The
// module connects to serverAddress itself and relays the whole connection
// on the calling thread, returning when it has ended; the record is
// copied. 0: a session ran, and the module has closed both sockets,
// whatever became of the connection (a server that cannot be reached
// too). -1: no session ran (called before ZuzaInit or after ZuzaExit, no
// connection record, no server address, no memory, a host entry that
// threw before the relay) and the client socket is still the host's
// to close; or the relay itself failed with an exception, and the module
// has closed both.
typedef int32_t (*PFN_ZuzaMain)(SOCKET clientSocket, const struct sockaddr* serverAddress,
                                int32_t addressLength, const ProxyConnectionInfo* info);

// As ZuzaMain, over a server connection the host has made (no
// NotifyRemoteSocket); with 0 both sockets were the module's and are closed.
typedef int32_t (*PFN_ZuzaMainEx)(SOCKET clientSocket, SOCKET serverSocket, const ProxyConnectionInfo* info);

// From any thread, a host entry's included. Breaks every session, both
// connections closed, and returns 0 once they have all left (the session
// of a host entry that calls it ends after it returns).
typedef int32_t (*PFN_ZuzaDisconnectAllSessions)(void);

#ifdef __cplusplus
} // extern "C"
#endif

#endif // VEDA_HOST_INTERFACE_H
