#include "platform/Process.h"

#include <windows.h>

#include "platform/win/LinuxUnderWine.h"

namespace platform {
namespace {

// Quotes one argument so that the child's command-line parser gives it back
// unchanged (backslashes count only before a quote).
void AppendQuoted(std::string* line, const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        line->append(argument);
        return;
    }
    line->push_back('"');
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        line->append(backslashes, '\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, '\\');
    line->push_back('"');
}

// Closes the thread handle of a child just started. Under Wine a Linux
// program comes back with no process handle and a thread "handle" that was
// never made for us: its value may be a handle another thread is using (a
// socket it waits on), so only a real start's thread handle is closed.
void CloseStartedThread(const PROCESS_INFORMATION& process)
{
    if (process.hProcess != nullptr && process.hThread != nullptr) CloseHandle(process.hThread);
}

} // namespace

const char* ExecutableSuffix()
{
    return ".exe";
}

bool EnvironmentValue(const char* name, std::string* value)
{
    char small[256];
    DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
    if (length == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value->clear();
        return true;
    }
    if (length < sizeof small) {
        value->assign(small, length);
        return true;
    }
    std::string text(length, '\0');
    length = GetEnvironmentVariableA(name, &text[0], static_cast<DWORD>(text.size()));
    if (length == 0 || length >= text.size()) return false;
    text.resize(length);
    *value = text;
    return true;
}

bool SetEnvironmentValue(const char* name, const char* value)
{
    return SetEnvironmentVariableA(name, value) != 0;
}

ChildProcess::~ChildProcess()
{
    if (Running()) {
        Kill();
        int code = 0;
        Wait(5000, &code);
    }
    if (m_handle) CloseHandle(static_cast<HANDLE>(m_handle));
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& outputFile)
{
    if (m_handle) return false;

    std::string commandLine;
    AppendQuoted(&commandLine, program);
    for (const std::string& argument : arguments) {
        commandLine.push_back(' ');
        AppendQuoted(&commandLine, argument);
    }

    SECURITY_ATTRIBUTES inherit = {};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    HANDLE output = CreateFileA(outputFile.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) return false;

    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;

    PROCESS_INFORMATION process = {};
    // A console of its own: the stop request is a Ctrl-C on that console, and
    // it works whether or not this process has a console.
    BOOL started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                                  nullptr, nullptr, &startup, &process);
    CloseHandle(output);
    if (!started) return false;
    CloseStartedThread(process);
    m_words.assign(1, program);
    m_words.insert(m_words.end(), arguments.begin(), arguments.end());
    m_handle = process.hProcess;
    m_pid = static_cast<long>(process.dwProcessId);
    m_exited = false;
    return true;
}

bool ChildProcess::StartCommand(const std::vector<std::string>& words)
{
    if (m_handle || words.empty() || words[0].empty()) return false;

    std::string commandLine;
    for (const std::string& word : words) {
        if (!commandLine.empty()) commandLine.push_back(' ');
        AppendQuoted(&commandLine, word);
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // No application name: CreateProcess then looks the program up as a
    // command line does. Nothing is inherited, so no socket of ours stays
    // open in the child.
    BOOL started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &process);
    if (!started) return false;
    CloseStartedThread(process);
    m_handle = process.hProcess;
    m_pid = static_cast<long>(process.dwProcessId);
    m_exited = false;
    return true;
}

bool ChildProcess::Running() const
{
    return m_handle != nullptr && !m_exited;
}

bool ChildProcess::SendStopSignal()
{
    if (!Running()) return false;
    // Only a process on the same console can raise its Ctrl-C: join the
    // child's console for the moment, ignoring the event ourselves.
    const bool hadConsole = GetConsoleWindow() != nullptr;
    FreeConsole();
    bool sent = false;
    if (AttachConsole(static_cast<DWORD>(m_pid))) {
        SetConsoleCtrlHandler(nullptr, TRUE);
        sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
        // The event reaches every process on the console asynchronously;
        // stay deaf to it until it has surely reached this one.
        Sleep(200);
        FreeConsole();
        SetConsoleCtrlHandler(nullptr, FALSE);
    }
    if (hadConsole) AttachConsole(ATTACH_PARENT_PROCESS);
    return sent;
}

namespace {

// Wine gives the Linux process of a Windows program that program's path and
// arguments as its own: the one whose command line is exactly ours, bar the
// program's folder as the child spells it.
long FindLinuxProcess(const std::vector<std::string>& words)
{
    const std::string& program = words[0];
    const std::string programName = program.substr(program.find_last_of("\\/") + 1);
    long found = 0;
    WIN32_FIND_DATAA entry;
    HANDLE listing = FindFirstFileA("Z:\\proc\\*", &entry);
    if (listing == INVALID_HANDLE_VALUE) return 0;
    do {
        const char* name = entry.cFileName;
        long pid = 0;
        for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
        if (*name != '\0' || pid == 0) continue;
        const std::string path = std::string("Z:\\proc\\") + entry.cFileName + "\\cmdline";
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        std::string text;
        char chunk[4096];
        DWORD got = 0;
        while (text.size() < 65536 && ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
        CloseHandle(file);
        std::vector<std::string> seen;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\0', at);
            if (end == std::string::npos) end = text.size();
            seen.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        while (!seen.empty() && seen.back().empty()) seen.pop_back();
        if (seen.size() != words.size()) continue;
        const std::string& first = seen[0];
        const std::string firstName = first.substr(first.find_last_of("\\/") + 1);
        if (lstrcmpiA(firstName.c_str(), programName.c_str()) != 0) continue;
        bool same = true;
        for (std::size_t i = 1; i < words.size() && same; ++i) same = seen[i] == words[i];
        if (!same) continue;
        if (found != 0) { // two alike: neither is surely ours
            found = -1;
            break;
        }
        found = pid;
    } while (FindNextFileA(listing, &entry));
    FindClose(listing);
    return found > 0 ? found : 0;
}

} // namespace

bool ChildProcess::SignalsCanBeSent()
{
    return linux_host::Available();
}

bool ChildProcess::SendSignal(ProcessSignal signal)
{
    if (!Running() || m_words.empty() || !linux_host::Available()) return false;
    int number = 0;
    switch (signal) {
    case ProcessSignal::Interrupt: number = linux_host::kSigInt; break;
    case ProcessSignal::Terminate: number = linux_host::kSigTerm; break;
    case ProcessSignal::Hangup: number = linux_host::kSigHup; break;
    case ProcessSignal::Quit: number = linux_host::kSigQuit; break;
    case ProcessSignal::User1: number = linux_host::kSigUsr1; break;
    case ProcessSignal::User2: number = linux_host::kSigUsr2; break;
    case ProcessSignal::BrokenPipe: number = linux_host::kSigPipe; break;
    case ProcessSignal::Alarm: number = linux_host::kSigAlrm; break;
    }
    return linux_host::Kill(FindLinuxProcess(m_words), number);
}

bool ChildProcess::Kill()
{
    return Running() && TerminateProcess(static_cast<HANDLE>(m_handle), 1) != FALSE;
}

bool ChildProcess::Wait(unsigned timeoutMs, int* exitCode)
{
    if (!m_handle) return false;
    if (!m_exited) {
        if (WaitForSingleObject(static_cast<HANDLE>(m_handle), timeoutMs) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        if (!GetExitCodeProcess(static_cast<HANDLE>(m_handle), &code)) return false;
        m_exited = true;
        m_exitCode = static_cast<int>(code);
    }
    if (exitCode) *exitCode = m_exitCode;
    return true;
}

} // namespace platform
