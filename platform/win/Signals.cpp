#include "platform/Signals.h"

#include <windows.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_stopReceived{false};
std::atomic<bool> g_quitAtOnce{false};

BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (!g_stopReceived.exchange(true)) return TRUE;
        // A third request goes on to the default handler, which ends the process.
        if (g_quitAtOnce.exchange(true)) return FALSE;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process as soon as this handler returns; give
        // the program a few seconds to shut its connections down first.
        g_stopReceived.store(true);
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

} // namespace platform
