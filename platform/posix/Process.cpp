/*
 * Starts child programs with posix_spawn, signals them and collects their exit codes, next to
 * small helpers for the environment. Both start methods build an argv and the redirections, launch
 * through Spawn and keep the pid together with a descriptor that reports the exit. Wait then loops
 * over Reap, which alone marks the child as ended, stores its code and closes that descriptor. The
 * signalling methods check Running first, so nothing is sent to a pid that has already been
 * reaped.
 */
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Handed to the spawn calls, so a child sees what SetEnvironmentValue changed before its start.
extern char** environ;

namespace platform {
namespace {

void NapMs(long ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into pause, so a
    // signal does not restart the full nap.
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// A descriptor that becomes readable when the child ends (a pidfd), so that
// a wait for it sleeps until then and no longer; -1 where the kernel has
// none (before Linux 5.3). It is close-on-exec by the kernel's rule.
int WatchExit(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int DecodeStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child ended by SIGKILL (9) yields 137, the same as one that exits
    // with 137 itself.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts argv[0] with the signals a new program expects: the stop signals at
// their default handling, whatever this process set, and none blocked. A
// command of the user's is also looked up in the PATH, gets the default
// SIGPIPE, and runs in a group of its own: a Ctrl-C on the terminal is ours
// to handle, and a kill reaches the command's own children too.
bool Spawn(char* const* argv, posix_spawn_file_actions_t* actions, bool userCommand, pid_t* pid)
{
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    if (userCommand) sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (userCommand) {
        // Group 0 means a new group numbered by the child's own pid, which is why Kill can reach
        // it as the negated m_pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    // posix_spawnp reports a program that cannot be run as a failure here.
    const int rc = userCommand ? posix_spawnp(pid, argv[0], actions, &attributes, argv, environ)
                               : posix_spawn(pid, argv[0], actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    // The spawn functions return the error instead of setting errno.
    if (rc != 0) errno = rc;
    return rc == 0;
}

} // namespace

const char* ExecutableSuffix()
{
    return "";
}

bool EnvironmentValue(const char* name, std::string* value)
{
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    *value = text;
    return true;
}

// A null value removes the variable; an existing one is overwritten.
bool SetEnvironmentValue(const char* name, const char* value)
{
    return (value != nullptr ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

ChildProcess::~ChildProcess()
{
    // A child still running is killed and given up to 5 seconds to be reaped, so that it does not
    // stay behind as a zombie. Reap resets m_exitWatch to -1, so the close below does not repeat
    // its own.
    if (Running()) {
        Kill();
        int code = 0;
        Wait(5000, &code);
    }
    if (m_exitWatch >= 0) close(m_exitWatch);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& outputFile)
{
    // m_pid is not cleared when the child ends, so an object starts at most one child
    // successfully.
    if (m_pid != 0) return false;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // The pointers borrow from the caller's strings, which outlive the spawn call; the null ends
    // the list.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    // The actions run in this order in the child: stderr can only share the output file once
    // stdout has been opened on it.
    bool ok = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;

    pid_t pid = 0;
    ok = ok && Spawn(argv.data(), &actions, false, &pid);
    if (ok) {
        m_pid = pid;
        m_exitWatch = WatchExit(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    m_exited = false;
    return ok;
}

bool ChildProcess::StartCommand(const std::vector<std::string>& words)
{
    if (m_pid != 0 || words.empty() || words[0].empty()) return false;

    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    // The command reads end of file at once and its output is discarded; stderr is not redirected.
    bool ok = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;

    pid_t pid = 0;
    ok = ok && Spawn(argv.data(), &actions, true, &pid);
    if (ok) {
        m_pid = pid;
        m_exitWatch = WatchExit(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    m_exited = false;
    m_ownGroup = ok;
    return ok;
}

bool ChildProcess::Running() const
{
    // Stays true after the child has ended until Wait reaps it; the unreaped child still holds its
    // pid.
    return m_pid != 0 && !m_exited;
}

bool ChildProcess::SendStopSignal()
{
    return Running() && kill(static_cast<pid_t>(m_pid), SIGINT) == 0;
}

bool ChildProcess::SignalsCanBeSent()
{
    return true;
}

bool ChildProcess::SendSignal(ProcessSignal signal)
{
    int number = 0;
    switch (signal) {
    case ProcessSignal::Interrupt: number = SIGINT; break;
    case ProcessSignal::Terminate: number = SIGTERM; break;
    case ProcessSignal::Hangup: number = SIGHUP; break;
    case ProcessSignal::Quit: number = SIGQUIT; break;
    case ProcessSignal::User1: number = SIGUSR1; break;
    case ProcessSignal::User2: number = SIGUSR2; break;
    case ProcessSignal::BrokenPipe: number = SIGPIPE; break;
    case ProcessSignal::Alarm: number = SIGALRM; break;
    }
    return Running() && kill(static_cast<pid_t>(m_pid), number) == 0;
}

bool ChildProcess::Kill()
{
    if (!Running()) return false;
    // The group goes first, to take the command's children along; if that fails, the child alone
    // is killed.
    if (m_ownGroup && kill(-static_cast<pid_t>(m_pid), SIGKILL) == 0) return true;
    return kill(static_cast<pid_t>(m_pid), SIGKILL) == 0;
}

// Does not block: a child still running gives false with *failed false, while a waitpid error
// gives false with *failed true.
bool ChildProcess::Reap(bool* failed)
{
    int status = 0;
    pid_t result;
    do {
        result = waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    *failed = result < 0;
    if (result != static_cast<pid_t>(m_pid)) return false;
    m_exited = true;
    m_exitCode = DecodeStatus(status);
    if (m_exitWatch >= 0) close(m_exitWatch);
    m_exitWatch = -1;
    return true;
}

// A timeout of 0 checks just once. After the child has been reaped, further calls return the
// stored code at once.
bool ChildProcess::Wait(unsigned timeoutMs, int* exitCode)
{
    if (m_pid == 0) return false;
    if (!m_exited) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        const auto elapsedMs = [&start] {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // From 1.9 s to 3.1 s this is 2000 - 800 = 1200 ms; the negative nanosecond part
            // corrects the seconds.
            return static_cast<long long>(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        };
        bool failed = false;
        while (!Reap(&failed)) {
            if (failed) return false;
            // Worked out anew each round, so a poll cut short by a signal does not lengthen the
            // wait.
            const long long left = static_cast<long long>(timeoutMs) - elapsedMs();
            if (left <= 0) return false;
            if (m_exitWatch >= 0) {
                // Sleeps until the child ends or the time is up.
                struct pollfd watch = {m_exitWatch, POLLIN, 0};
                if (poll(&watch, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            } else {
                // Without a pidfd only naps are left.
                NapMs(left < 10 ? left : 10);
            }
        }
    }
    if (exitCode) *exitCode = m_exitCode;
    return true;
}

} // namespace platform
