// A module that holds one message and then never lets go of its connection,
// whatever the host asks: what a module that hangs looks like to dodarar.
// Only the program-level tests load it, to see that a second stop request
// still quits and takes the held file with it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/HostInterface.h"

#ifndef VEDA_EXPORT
#define VEDA_EXPORT
#endif

namespace {

std::atomic<HostFunctionTable*> g_table{nullptr};

// Long enough for any test, short enough that a stray one ends by itself.
constexpr auto kHangFor = std::chrono::seconds(60);

bool HoldOneMessage(HostFunctionTable* table)
{
    char folder[260] = {};
    table->GetTempDirectory(folder, sizeof(folder));
    if (!folder[0]) return false;
    char path[260] = {};
    std::snprintf(path, sizeof(path), "%stpxSTUCK.tmp", folder);
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    const char message[] = "Subject: held\r\n\r\nbody\r\n";
    const bool written = std::fwrite(message, 1, sizeof(message) - 1, file) == sizeof(message) - 1;
    if (std::fclose(file) != 0 || !written) return false;
    void* context = table->CreateScanContext(kPop3ProtocolId);
    if (!context) return false;
    ProxyConnectionInfo info = {};
    ScanRequest request = {1, 0, 0, path, static_cast<std::int32_t>(sizeof(info)), &info};
    table->Scan(context, &request);
    table->ReleaseScanContext(context);
    return true;
}

} // namespace

extern "C" {

VEDA_EXPORT std::int32_t ZuzaInit(HostFunctionTable* table, void*)
{
    if (!table) return -1;
    g_table.store(table);
    return 0;
}

VEDA_EXPORT std::int32_t ZuzaExit()
{
    return 0;
}

namespace {

std::int32_t HoldAndHang()
{
    HostFunctionTable* table = g_table.load();
    if (!table || !HoldOneMessage(table)) return -1;
    // Short naps: a process that ends finds the thread between two of them.
    const auto until = std::chrono::steady_clock::now() + kHangFor;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return -1;
}

} // namespace

VEDA_EXPORT std::int32_t ZuzaMain(SOCKET, const sockaddr*, std::int32_t, const ProxyConnectionInfo*)
{
    return HoldAndHang();
}

VEDA_EXPORT std::int32_t ZuzaMainEx(SOCKET, SOCKET, const ProxyConnectionInfo*)
{
    return HoldAndHang();
}

VEDA_EXPORT std::int32_t ZuzaDisconnectAllSessions()
{
    return 0; // and nothing lets go
}

} // extern "C"
