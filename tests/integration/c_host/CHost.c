// A host written in C from lib/HostInterface.h alone: it serves every
// entry of the table (entries 3 to 7 stay null), gives each scan the answer
// the test chose without looking for anything, and keeps what the module
// asked of it. It serves one connection at a time, so it needs no lock: the
// test reads it only after that connection's ZuzaMain has returned.
#include "lib/HostInterface.h"

#include <stdio.h>
#include <string.h>

enum { kPathSize = 260, kHeldSize = 4096 };

static HostFunctionTable g_table;
static char g_tempDirectory[kPathSize];
static int32_t g_scanAnswer;
static int g_refuseContext;
// Its address is the one context handed out.
static int g_context;

static int g_reports, g_temps, g_configurations, g_created, g_released, g_scans, g_notices;
static int32_t g_lastCode;
static uint32_t g_noticeCookie;

// What the scan was given, and the held file as it read it.
static int32_t g_version, g_reserved, g_infoSize;
static int g_ownContext;
static uint32_t g_scanCookie;
static char g_scanPath[kPathSize];
static char g_held[kHeldSize];
static size_t g_heldLength;

static void ReportError(int32_t protocolId, int32_t code)
{
    (void)protocolId;
    ++g_reports;
    g_lastCode = code;
}

static void GetTempDirectory(char* buffer, int32_t size)
{
    size_t length = strlen(g_tempDirectory);
    ++g_temps;
    if (size <= 0) return;
    if (length >= (size_t)size) length = (size_t)size - 1;
    memcpy(buffer, g_tempDirectory, length);
    buffer[length] = '\0';
}

static int32_t GetConfiguration(int32_t kind, int32_t reserved, void* record, uint64_t* size)
{
    // No keep-alive lines: the client must get the message alone.
    static const Pop3Configuration configuration = {1024, 0, 0};
    ++g_configurations;
    if (kind != 1 || reserved != 0 || record == NULL || size == NULL || *size != sizeof(configuration))
        return 87;
    memcpy(record, &configuration, sizeof(configuration));
    return 0;
}

static void* CreateScanContext(int32_t protocolId)
{
    ++g_created;
    if (g_refuseContext || protocolId != kPop3ProtocolId) return NULL;
    return &g_context;
}

static void ReleaseScanContext(void* context)
{
    if (context == &g_context) ++g_released;
}

static int32_t Scan(void* context, ScanRequest* request)
{
    FILE* file;
    ++g_scans;
    g_ownContext = context == &g_context;
    g_version = request->version;
    g_reserved = request->reserved1 | request->reserved2;
    g_infoSize = request->connectionInfoSize;
    g_scanCookie = request->connectionInfo != NULL ? request->connectionInfo->remoteSocketCookie : 0;
    g_heldLength = 0;
    g_scanPath[0] = '\0';
    if (request->path == NULL) return RARE_SCAN_RESULT_ERROR;
    strncat(g_scanPath, request->path, sizeof(g_scanPath) - 1);
    file = fopen(request->path, "rb");
    if (file != NULL) {
        g_heldLength = fread(g_held, 1, sizeof(g_held), file);
        fclose(file);
    }
    return g_scanAnswer;
}

static void NotifyRemoteSocket(SOCKET s, uint32_t cookie)
{
    (void)s;
    ++g_notices;
    g_noticeCookie = cookie;
}

// The test's side.

HostFunctionTable* c_host_table(void)
{
    g_table.ReportError = ReportError;
    g_table.GetTempDirectory = GetTempDirectory;
    g_table.GetConfiguration = GetConfiguration;
    g_table.CreateScanContext = CreateScanContext;
    g_table.ReleaseScanContext = ReleaseScanContext;
    g_table.Scan = Scan;
    g_table.NotifyRemoteSocket = NotifyRemoteSocket;
    return &g_table;
}

// Forgets every record; the next connection gets this folder, this scan
// answer, and a context unless refused.
void c_host_reset(const char* tempDirectory, int32_t scanAnswer, int refuseContext)
{
    g_tempDirectory[0] = '\0';
    strncat(g_tempDirectory, tempDirectory, sizeof(g_tempDirectory) - 1);
    g_scanAnswer = scanAnswer;
    g_refuseContext = refuseContext;
    g_reports = g_temps = g_configurations = g_created = g_released = g_scans = g_notices = 0;
    g_lastCode = 0;
    g_noticeCookie = 0;
    g_version = g_reserved = g_infoSize = -1;
    g_ownContext = 0;
    g_scanCookie = 0;
    g_scanPath[0] = '\0';
    g_heldLength = 0;
}

// How often the named entry was called.
int c_host_calls(const char* entry)
{
    if (strcmp(entry, "ReportError") == 0) return g_reports;
    if (strcmp(entry, "GetTempDirectory") == 0) return g_temps;
    if (strcmp(entry, "GetConfiguration") == 0) return g_configurations;
    if (strcmp(entry, "CreateScanContext") == 0) return g_created;
    if (strcmp(entry, "ReleaseScanContext") == 0) return g_released;
    if (strcmp(entry, "Scan") == 0) return g_scans;
    if (strcmp(entry, "NotifyRemoteSocket") == 0) return g_notices;
    return -1;
}

int32_t c_host_last_error(void)
{
    return g_lastCode;
}

uint32_t c_host_notice_cookie(void)
{
    return g_noticeCookie;
}

// The fields of the last scan's request: version, the two reserved ones
// together, the record's size and its cookie, and whether the context was
// the one handed out.
void c_host_scan_request(int32_t* version, int32_t* reserved, int32_t* infoSize, uint32_t* cookie, int* ownContext)
{
    *version = g_version;
    *reserved = g_reserved;
    *infoSize = g_infoSize;
    *cookie = g_scanCookie;
    *ownContext = g_ownContext;
}

const char* c_host_scanned_path(void)
{
    return g_scanPath;
}

// The held file's bytes as the last scan read them.
const char* c_host_held(size_t* length)
{
    *length = g_heldLength;
    return g_held;
}
