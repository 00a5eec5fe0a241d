// What the module and its host speak: the host's function table, the records
// passed through it, and the module's exports. A host needs this header and
// nothing else of ours; it compiles as C (C99 on) and as C++.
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

// Result codes given to the host's error report or returned by Create.
#define kErrorNoServerAddress ((int32_t)-3)
#define kErrorOutOfMemory ((int32_t)-7)
#define kErrorTempFile ((int32_t)-8)
#define kErrorFileNotOpened ((int32_t)-10)
#define kErrorServerSocket ((int32_t)-11)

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
    uint32_t LimitSize;      // units of 1024 bytes
    uint32_t IntervalLength; // keep-alive interval, milliseconds
    uint32_t SendDelay;      // pause before each send to the client, milliseconds
} Pop3Configuration;
VEDA_HOST_STATIC_ASSERT(sizeof(Pop3Configuration) == 12, "configuration size");

// The record passed to the host's scan entry.
typedef struct ScanRequest {
    int32_t version;            // always 1
    int32_t reserved1;          // always 0
    int32_t reserved2;          // always 0
    char* path;                 // 260-byte buffer with the message file's path; in and out
    int32_t connectionInfoSize; // 824
    ProxyConnectionInfo* connectionInfo;
} ScanRequest;
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || sizeof(ScanRequest) == 40, "scan request size");
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(ScanRequest, path) == 16, "scan request path");
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(ScanRequest, connectionInfoSize) == 24,
                        "scan request size field");
VEDA_HOST_STATIC_ASSERT(sizeof(void*) != 8 || offsetof(ScanRequest, connectionInfo) == 32, "scan request record");

typedef void (*PFN_ReportError)(int32_t protocolId, int32_t code);
typedef void (*PFN_GetTempDirectory)(char* buffer, int32_t size);
typedef int32_t (*PFN_GetConfiguration)(int32_t kind, int32_t reserved, void* record, uint64_t* size);
typedef void (*PFN_HostReserved)(void);
typedef void* (*PFN_CreateScanContext)(int32_t protocolId);
typedef void (*PFN_ReleaseScanContext)(void* context);
typedef int32_t (*PFN_Scan)(void* context, ScanRequest* request);
typedef void (*PFN_NotifyRemoteSocket)(SOCKET socket, uint32_t cookie);

// Entry N lies at byte offset 8 * N; 3 to 7 are never called.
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

// The module's exports, as a host resolves them.
typedef int32_t (*PFN_ZuzaInit)(HostFunctionTable* pFunc, void* reserved);
typedef int32_t (*PFN_ZuzaExit)(void);
typedef int32_t (*PFN_ZuzaMain)(SOCKET clientSocket, const struct sockaddr* serverAddress,
                                int32_t addressLength, const ProxyConnectionInfo* info);
typedef int32_t (*PFN_ZuzaMainEx)(SOCKET clientSocket, SOCKET serverSocket, const ProxyConnectionInfo* info);
typedef int32_t (*PFN_ZuzaDisconnectAllSessions)(void);

#ifdef __cplusplus
} // extern "C"
#endif

#endif // VEDA_HOST_INTERFACE_H
