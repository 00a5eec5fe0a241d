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

// The signals of a POSIX system that tests send a program, to see how it
// takes them.
enum class ProcessSignal { Interrupt, Terminate, Hangup, Quit, User1, User2, BrokenPipe, Alarm };
// "SIGTERM" and so on.
const char* ProcessSignalName(ProcessSignal signal);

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
    // Sends the child a signal: on POSIX with kill; on Windows only where
    // Wine runs it on Linux, to the Linux process that runs the child (a
    // child of Start, found by its command line). False when it cannot be
    // sent here.
    bool SendSignal(ProcessSignal signal);
    // Whether SendSignal can work here at all: on POSIX, and on Windows
    // under Wine on Linux.
    static bool SignalsCanBeSent();
    // Ends the child at once.
    bool Kill();

    // Waits up to timeoutMs for the child to end, and returns as soon as it
    // has: no naps (on Linux a pidfd, on Windows the process handle). True
    // with its exit code (on POSIX 128 + the signal number when a signal
    // ended it).
    bool Wait(unsigned timeoutMs, int* exitCode);

private:
    // POSIX: collects the child's status if it has ended; *failed when it
    // cannot be had at all.
    bool Reap(bool* failed);

    [[maybe_unused]] void* m_handle = nullptr; // the process handle on Windows
    [[maybe_unused]] int m_exitWatch = -1;     // POSIX: readable once the child has ended
    long m_pid = 0;
    std::vector<std::string> m_words; // Start's program and arguments
    [[maybe_unused]] bool m_ownGroup = false; // POSIX: Kill ends the whole process group
    bool m_exited = false;
    int m_exitCode = 0;
};

} // namespace platform
