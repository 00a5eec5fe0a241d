#include "platform/Signals.h"

#include <atomic>
#include <csignal>

namespace platform {
namespace {

// Only a lock-free atomic may be touched from a signal handler.
std::atomic<bool> g_stopReceived{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal-safe flag");

void OnStopSignal(int)
{
    g_stopReceived.store(true);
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
    // SA_RESETHAND: the first signal is ours, a second one ends the process.
    const int flags = SA_RESETHAND | SA_RESTART;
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

} // namespace platform
