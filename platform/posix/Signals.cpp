#include "platform/Signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/Sockets.h"

namespace platform {
namespace {

// Only a lock-free atomic may be touched from a signal handler.
std::atomic<bool> g_stopReceived{false};
std::atomic<bool> g_quitAtOnce{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal-safe flag");
// Signalling it is one write to an eventfd, which a handler may do.
std::atomic<SocketWake*> g_wake{nullptr};
static_assert(std::atomic<SocketWake*>::is_always_lock_free, "signal-safe pointer");

void SignalWake()
{
    const int saved = errno;
    if (SocketWake* wake = g_wake.load()) wake->Signal();
    errno = saved;
}

bool SetHandler(int signalNumber, void (*handler)(int), int flags);

// A terminal's Ctrl-C and Ctrl-\, a service manager's stop, a closed terminal.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals whose default would end the process with mail still held. A
// handler that does nothing, not SIG_IGN: a scan command dodarar starts
// gets the default back on exec.
const int kIgnoredSignals[] = {SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM};

void OnStopSignal(int)
{
    if (!g_stopReceived.exchange(true)) {
        SignalWake();
        return;
    }
    g_quitAtOnce.store(true);
    // The next one ends the process (sigaction may be called here).
    for (int number : kStopSignals) SetHandler(number, SIG_DFL, 0);
}

void OnIgnoredSignal(int) {}

bool SetHandler(int signalNumber, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    return sigaction(signalNumber, &action, nullptr) == 0;
}

} // namespace

bool InstallStopSignalHandler()
{
    g_stopReceived.store(false);
    g_quitAtOnce.store(false);
    const int flags = SA_RESTART;
    bool installed = true;
    for (int number : kStopSignals) installed = SetHandler(number, OnStopSignal, flags) && installed;
    for (int number : kIgnoredSignals) installed = SetHandler(number, OnIgnoredSignal, flags) && installed;
    return installed;
}

void RemoveStopSignalHandler()
{
    for (int number : kStopSignals) SetHandler(number, SIG_DFL, 0);
    for (int number : kIgnoredSignals) SetHandler(number, SIG_DFL, 0);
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
