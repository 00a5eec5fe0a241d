#include "platform/Signals.h"

#include <atomic>
#include <csignal>

namespace platform {
namespace {

// Only a lock-free atomic may be touched from a signal handler.
std::atomic<bool> g_stopReceived{false};
std::atomic<bool> g_quitAtOnce{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal-safe flag");

bool SetHandler(int signalNumber, void (*handler)(int), int flags);

void OnStopSignal(int)
{
    if (!g_stopReceived.exchange(true)) return;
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

} // namespace platform
