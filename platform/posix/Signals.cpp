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

void OnStopSignal(int)
{
    if (!g_stopReceived.exchange(true)) {
        SignalWake();
        return;
    }
    g_quitAtOnce.store(true);
    // The next one ends the process (sigaction may be called here).
    SetHandler(SIGINT, SIG_DFL, 0);
    SetHandler(SIGTERM, SIG_DFL, 0);
}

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
    return SetHandler(SIGINT, OnStopSignal, flags) && SetHandler(SIGTERM, OnStopSignal, flags);
}

void RemoveStopSignalHandler()
{
    SetHandler(SIGINT, SIG_DFL, 0);
    SetHandler(SIGTERM, SIG_DFL, 0);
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
