#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

void NapMs(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

int DecodeStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

const char* ExecutableSuffix()
{
    return "";
}

ChildProcess::~ChildProcess()
{
    if (Running()) {
        Kill();
        int code = 0;
        Wait(5000, &code);
    }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& outputFile)
{
    if (m_pid != 0) return false;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool ok = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;

    // The child starts with the default signal handling, whatever the parent set.
    posix_spawnattr_t attributes;
    ok = ok && posix_spawnattr_init(&attributes) == 0;
    if (ok) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        pid_t pid = 0;
        ok = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0;
        if (ok) m_pid = pid;
        posix_spawnattr_destroy(&attributes);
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
    bool ok = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;

    posix_spawnattr_t attributes;
    ok = ok && posix_spawnattr_init(&attributes) == 0;
    if (ok) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        // A group of its own: a Ctrl-C on the terminal is ours to handle,
        // and a kill reaches the command's own children too.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

        pid_t pid = 0;
        // posix_spawnp reports a program that cannot be run as a failure here.
        const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        ok = rc == 0;
        if (ok) m_pid = pid;
        else errno = rc;
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    m_exited = false;
    m_ownGroup = ok;
    return ok;
}

bool ChildProcess::Running() const
{
    return m_pid != 0 && !m_exited;
}

bool ChildProcess::SendStopSignal()
{
    return Running() && kill(static_cast<pid_t>(m_pid), SIGINT) == 0;
}

bool ChildProcess::Kill()
{
    if (!Running()) return false;
    if (m_ownGroup && kill(-static_cast<pid_t>(m_pid), SIGKILL) == 0) return true;
    return kill(static_cast<pid_t>(m_pid), SIGKILL) == 0;
}

bool ChildProcess::Wait(unsigned timeoutMs, int* exitCode)
{
    if (m_pid == 0) return false;
    long waited = 0;
    while (!m_exited) {
        int status = 0;
        pid_t result = waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG);
        if (result == static_cast<pid_t>(m_pid)) {
            m_exited = true;
            m_exitCode = DecodeStatus(status);
            break;
        }
        if (result < 0 && errno != EINTR) return false;
        if (waited >= static_cast<long>(timeoutMs)) return false;
        NapMs(10);
        waited += 10;
    }
    if (exitCode) *exitCode = m_exitCode;
    return true;
}

} // namespace platform
