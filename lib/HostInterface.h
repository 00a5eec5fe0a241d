// What the module and its host speak: the host's function table, the records
// passed through it, and the module's exports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Sockets.h"

// Identifies POP3 in every call to the host.
constexpr std::int32_t kPop3ProtocolId = 1;

// Result codes given to the host's error report or returned by Create.
constexpr std::int32_t kErrorNoServerAddress = -3;
constexpr std::int32_t kErrorOutOfMemory = -7;
constexpr std::int32_t kErrorTempFile = -8;
constexpr std::int32_t kErrorFileNotOpened = -10;
constexpr std::int32_t kErrorServerSocket = -11;

constexpr std::int32_t RARE_SCAN_RESULT_ERROR = -1;

// The host's record of one intercepted connection; the module reads only
// the value at offset 164 and otherwise copies the record whole.
struct ProxyConnectionInfo {
    unsigned char hostData[164];
    std::uint32_t remoteSocketCookie;
    unsigned char moreHostData[656];
};
static_assert(sizeof(ProxyConnectionInfo) == 824, "connection record size");
static_assert(offsetof(ProxyConnectionInfo, remoteSocketCookie) == 164, "cookie offset");

// The POP3 settings the host supplies per connection.
struct Pop3Configuration {
    std::uint32_t LimitSize;      // units of 1024 bytes
    std::uint32_t IntervalLength; // keep-alive interval, milliseconds
    std::uint32_t SendDelay;      // pause before each send to the client, milliseconds
};
static_assert(sizeof(Pop3Configuration) == 12, "configuration size");

// The record passed to the host's scan entry.
struct ScanRequest {
    std::int32_t version;          // always 1
    std::int32_t reserved1;        // always 0
    std::int32_t reserved2;        // always 0
    char* path;                    // 260-byte buffer with the message file's path; in and out
    std::int32_t connectionInfoSize; // 824
    ProxyConnectionInfo* connectionInfo;
};
static_assert(sizeof(void*) != 8 || sizeof(ScanRequest) == 40, "scan request size");
static_assert(sizeof(void*) != 8 || offsetof(ScanRequest, path) == 16, "scan request path");
static_assert(sizeof(void*) != 8 || offsetof(ScanRequest, connectionInfoSize) == 24, "scan request size field");
static_assert(sizeof(void*) != 8 || offsetof(ScanRequest, connectionInfo) == 32, "scan request record");

extern "C" {

typedef void (*PFN_ReportError)(std::int32_t protocolId, std::int32_t code);
typedef void (*PFN_GetTempDirectory)(char* buffer, std::int32_t size);
typedef std::int32_t (*PFN_GetConfiguration)(std::int32_t kind, std::int32_t reserved, void* record,
                                             std::uint64_t* size);
typedef void (*PFN_HostReserved)();
typedef void* (*PFN_CreateScanContext)(std::int32_t protocolId);
typedef void (*PFN_ReleaseScanContext)(void* context);
typedef std::int32_t (*PFN_Scan)(void* context, ScanRequest* request);
typedef void (*PFN_NotifyRemoteSocket)(SOCKET socket, std::uint32_t cookie);

// Entry N lies at byte offset 8 * N; 3 to 7 are never called.
struct HostFunctionTable {
    PFN_ReportError ReportError;                 // 0
    PFN_GetTempDirectory GetTempDirectory;       // 1
    PFN_GetConfiguration GetConfiguration;       // 2
    PFN_HostReserved Reserved[5];                // 3..7
    PFN_CreateScanContext CreateScanContext;     // 8
    PFN_ReleaseScanContext ReleaseScanContext;   // 9
    PFN_Scan Scan;                               // 10
    PFN_NotifyRemoteSocket NotifyRemoteSocket;   // 11
};

// The module's exports, as a host resolves them.
typedef std::int32_t (*PFN_ZuzaInit)(HostFunctionTable* pFunc, void* reserved);
typedef std::int32_t (*PFN_ZuzaExit)();
typedef std::int32_t (*PFN_ZuzaMain)(SOCKET clientSocket, const sockaddr* serverAddress,
                                     std::int32_t addressLength, const ProxyConnectionInfo* info);
typedef std::int32_t (*PFN_ZuzaMainEx)(SOCKET clientSocket, SOCKET serverSocket,
                                       const ProxyConnectionInfo* info);
typedef std::int32_t (*PFN_ZuzaDisconnectAllSessions)();

} // extern "C"

static_assert(offsetof(HostFunctionTable, CreateScanContext) == 8 * sizeof(void*), "entry 8");
static_assert(offsetof(HostFunctionTable, NotifyRemoteSocket) == 11 * sizeof(void*), "entry 11");
