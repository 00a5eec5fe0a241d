#include "platform/Signals.h"

#include <windows.h>

#include <atomic>

#include "platform/Sockets.h"
#include "platform/win/LinuxUnderWine.h"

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

// A Ctrl-C or its like. False: the request goes on to the default handler.
bool OnStopRequest()
{
    if (!g_stopReceived.exchange(true)) {
        SignalWake();
        return true;
    }
    // A third request goes on to the default handler, which ends the process.
    return !g_quitAtOnce.exchange(true);
}

BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return OnStopRequest() ? TRUE : FALSE;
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

// Under Wine on Linux: SIGINT reaches the console handler as Ctrl-C, but
// SIGTERM and SIGHUP (a service manager's stop, a closed terminal), SIGUSR2
// and SIGALRM would end the process at once, held files and all. Their
// handler may make system calls only: it passes the signal through a pipe
// to a thread that treats it as a Ctrl-C. SIGUSR1 and SIGQUIT are Wine's
// own (thread suspension and ending) and SIGPIPE Wine ignores already.
const int kLinuxStopSignals[] = {linux_host::kSigTerm, linux_host::kSigHup};
const int kLinuxIgnoredSignals[] = {linux_host::kSigUsr2, linux_host::kSigAlrm};
constexpr unsigned char kWatcherEnd = 0;

std::atomic<int> g_signalPipe{-1}; // the write end, for the handler
int g_signalRead = -1;
HANDLE g_watcher = nullptr;

VEDA_LINUX_ABI void OnLinuxSignal(int signalNumber)
{
    const int fd = g_signalPipe.load();
    if (fd >= 0) linux_host::WriteByte(fd, static_cast<unsigned char>(signalNumber));
}

// A handler, not SIG_IGN, which a program started from here would inherit.
VEDA_LINUX_ABI void OnIgnoredLinuxSignal(int) {}

void SetLinuxStopHandlers(linux_host::Handler handler)
{
    for (int number : kLinuxStopSignals) linux_host::SetHandler(number, handler);
}

DWORD WINAPI WatchLinuxSignals(void*)
{
    for (;;) {
        unsigned char number = kWatcherEnd;
        if (linux_host::ReadByte(g_signalRead, &number) != 1 || number == kWatcherEnd) return 0;
        // A third request gets Linux's default, which ends the process.
        if (!OnStopRequest() || g_quitAtOnce.load()) SetLinuxStopHandlers(nullptr);
    }
}

bool InstallLinuxSignalHandlers()
{
    int fds[2] = {-1, -1};
    if (!linux_host::MakePipe(fds)) return false;
    g_signalRead = fds[0];
    g_signalPipe.store(fds[1]);
    g_watcher = CreateThread(nullptr, 0, WatchLinuxSignals, nullptr, 0, nullptr);
    if (!g_watcher) {
        g_signalPipe.store(-1);
        linux_host::Close(fds[0]);
        linux_host::Close(fds[1]);
        g_signalRead = -1;
        return false;
    }
    bool installed = true;
    for (int number : kLinuxStopSignals) installed = linux_host::SetHandler(number, OnLinuxSignal) && installed;
    for (int number : kLinuxIgnoredSignals) installed = linux_host::SetHandler(number, OnIgnoredLinuxSignal) && installed;
    return installed;
}

void RemoveLinuxSignalHandlers()
{
    if (!g_watcher) return;
    SetLinuxStopHandlers(nullptr);
    for (int number : kLinuxIgnoredSignals) linux_host::SetHandler(number, nullptr);
    const int fd = g_signalPipe.exchange(-1);
    linux_host::WriteByte(fd, kWatcherEnd);
    WaitForSingleObject(g_watcher, INFINITE);
    CloseHandle(g_watcher);
    g_watcher = nullptr;
    linux_host::Close(fd);
    linux_host::Close(g_signalRead);
    g_signalRead = -1;
}

} // namespace

bool InstallStopSignalHandler()
{
    g_stopReceived.store(false);
    g_quitAtOnce.store(false);
    // A process started in a new process group has Ctrl-C disabled; enable it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    bool installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
    if (linux_host::Available() && !g_watcher) installed = InstallLinuxSignalHandlers() && installed;
    return installed;
}

void RemoveStopSignalHandler()
{
    RemoveLinuxSignalHandlers();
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
