// Stop requests from outside a program. On POSIX: SIGINT, SIGTERM, SIGHUP
// and SIGQUIT; SIGUSR1, SIGUSR2, SIGPIPE and SIGALRM are ignored, so that
// none of them ends the program at once. On Windows: Ctrl-C, Ctrl-Break and
// closing the console window; under Wine on Linux also the Linux SIGTERM
// and SIGHUP sent to the process, with SIGUSR2 and SIGALRM ignored (SIGINT
// reaches it as Ctrl-C, SIGPIPE Wine ignores; SIGUSR1 and SIGQUIT are
// Wine's own and left to it).
#pragma once

namespace platform {

class SocketWake;

// Installs the handler. From then on StopSignalReceived() turns true when a
// stop request arrives; the program polls it and shuts down in its own time.
// A second request turns QuitAtOnceRequested() true: the program tidies up
// what must not stay behind and ends without waiting. A third gets the
// system's default action (the process ends at once), so a stuck program
// can still be cut short. False when a handler could not be installed.
bool InstallStopSignalHandler();
// Restores the system's default handling.
void RemoveStopSignalHandler();
bool StopSignalReceived();
bool QuitAtOnceRequested();
// A wake that every stop request signals after StopSignalReceived() has
// turned true, so that a wait may include it in place of polling; null
// for none. The wake must outlive its registration.
void SetStopSignalWake(SocketWake* wake);

} // namespace platform
