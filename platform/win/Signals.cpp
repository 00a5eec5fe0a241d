#include "platform/Signals.h"

#include <windows.h>

#include <atomic>

#include "platform/Sockets.h"

namespace platform {
namespace {

std::atomic<bool> g_stopReceived{false};
std::atomic<bool> g_quitAtOnce{false};
// The handler runs on a thread of its own: it may send to the wake.
std::atomic<SocketWake*> g_wake{nullptr};

void SignalWake()
{
    if (SocketWake* wake = g_wake.load()) wake->Signal();
}

BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (!g_stopReceived.exchange(true)) {
            SignalWake();
            return TRUE;
        }
        // A third request goes on to the default handler, which ends the process.
        if (g_quitAtOnce.exchange(true)) return FALSE;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process as soon as this handler returns; give
        // the program a few seconds to shut its connections down first.
        g_stopReceived.store(true);
        SignalWake();
        Sleep(4500);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

bool InstallStopSignalHandler()
{
    g_stopReceived.store(false);
    g_quitAtOnce.store(false);
    // A process started in a new process group has Ctrl-C disabled; enable it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    return SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
}

void RemoveStopSignalHandler()
{
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

bool StopSignalReceived()
{
    return g_stopReceived.load();
}

bool QuitAtOnceRequested()
{
    return g_quitAtOnce.load();
}

void SetStopSignalWake(SocketWake* wake)
{
    g_wake.store(wake);
    // A request that came first is not lost.
    if (wake && g_stopReceived.load()) wake->Signal();
}

} // namespace platform
