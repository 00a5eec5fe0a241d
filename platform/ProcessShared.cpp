/*
 * Maps each signal to a string literal, which callers must not free, without needing the system's
 * signal headers.
 */
#include "platform/Process.h"

namespace platform {

const char* ProcessSignalName(ProcessSignal signal)
{
    switch (signal) {
    case ProcessSignal::Interrupt: return "SIGINT";
    case ProcessSignal::Terminate: return "SIGTERM";
    case ProcessSignal::Hangup: return "SIGHUP";
    case ProcessSignal::Quit: return "SIGQUIT";
    case ProcessSignal::User1: return "SIGUSR1";
    case ProcessSignal::User2: return "SIGUSR2";
    case ProcessSignal::BrokenPipe: return "SIGPIPE";
    case ProcessSignal::Alarm: return "SIGALRM";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // of an unnamed one.
    return "?";
}

} // namespace platform
