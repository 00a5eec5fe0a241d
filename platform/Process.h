// Child processes for tests and tools: start a program with its output in a
// file, ask it to stop as a user would, wait for its exit code.
#pragma once

#include <string>
#include <vector>

namespace platform {

// ".exe" on Windows, "" on POSIX.
const char* ExecutableSuffix();

// A variable of the process's environment; false when it is not set.
bool EnvironmentValue(const char* name, std::string* value);
// Sets one for this process and the children it starts (null: removes it).
bool SetEnvironmentValue(const char* name, const char* value);

class ChildProcess {
public:
    ChildProcess() = default;
    // Ends a child that is still running (hard) and releases its handle.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs program (a path, not searched for) with the arguments; standard
    // output and standard error both go to outputFile, which is truncated.
    // False when the program could not be started.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& outputFile);
    // Runs a command without a shell between: words[0] is the program,
    // looked up in the PATH when it names no folder, and every further word
    // reaches it as one argument, unchanged. Its standard input and output
    // are the null device (on Windows it shares this process's console);
    // its standard error is this process's. On POSIX it leads a process
    // group of its own, so that Kill ends what it started too. False when
    // the program could not be started.
    bool StartCommand(const std::vector<std::string>& words);
    bool Running() const;
    // The child's process id, for its figures in /proc; 0 before a start.
    long Id() const { return m_pid; }

    // The stop request a user gives from the terminal: SIGINT on POSIX,
    // Ctrl-C on the child's own console on Windows (a child started here
    // gets a hidden console of its own).
    bool SendStopSignal();
    // Ends the child at once.
    bool Kill();

    // Waits up to timeoutMs for the child to end. True with its exit code
    // (on POSIX 128 + the signal number when a signal ended it).
    bool Wait(unsigned timeoutMs, int* exitCode);

private:
    [[maybe_unused]] void* m_handle = nullptr; // the process handle on Windows
    long m_pid = 0;
    [[maybe_unused]] bool m_ownGroup = false; // POSIX: Kill ends the whole process group
    bool m_exited = false;
    int m_exitCode = 0;
};

} // namespace platform
