#include "platform/win/LinuxUnderWine.h"

#include <windows.h>

#include <cerrno>

namespace platform {
namespace linux_host {
namespace {

constexpr long long kRead = 0;
constexpr long long kWrite = 1;
constexpr long long kClose = 3;
constexpr long long kRtSigaction = 13;
constexpr long long kKill = 62;
constexpr long long kPipe2 = 293;

constexpr unsigned long long kSaRestart = 0x10000000ul;
constexpr unsigned long long kSaRestorer = 0x04000000ul;
// Wine gives every thread a signal stack; the frame goes there, not onto
// a Windows stack that may be near its guard page.
constexpr unsigned long long kSaOnStack = 0x08000000ul;
constexpr long long kCloexec = 02000000;
constexpr long long kInterrupted = -EINTR;

// The kernel's own sigaction record on x86-64.
struct KernelSigaction {
    void* handler;
    unsigned long long flags;
    void (*restorer)();
    unsigned long long mask;
};

extern "C" void veda_linux_signal_return();

} // namespace
} // namespace linux_host
} // namespace platform

// Where a handler returns to: the kernel's rt_sigreturn undoes its frame.
asm(".text\n"
    ".globl veda_linux_signal_return\n"
    "veda_linux_signal_return:\n"
    "    movq $15, %rax\n"
    "    syscall\n"
    "    hlt\n");

namespace platform {
namespace linux_host {

bool Available()
{
    using HostVersion = void(CDECL*)(const char** sysname, const char** release);
    static const bool available = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        if (!ntdll) return false;
        auto version = reinterpret_cast<HostVersion>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_host_version")));
        if (!version) return false;
        const char* sysname = nullptr;
        const char* release = nullptr;
        version(&sysname, &release);
        return sysname && lstrcmpA(sysname, "Linux") == 0;
    }();
    return available;
}

long long Call(long long number, long long a, long long b, long long c, long long d)
{
    long long result;
    register long long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

bool SetHandler(int signalNumber, Handler handler)
{
    KernelSigaction action = {};
    action.handler = reinterpret_cast<void*>(handler);
    action.flags = kSaRestorer;
    if (handler) action.flags |= kSaRestart | kSaOnStack;
    action.restorer = &veda_linux_signal_return;
    action.mask = 0;
    return Call(kRtSigaction, signalNumber, reinterpret_cast<long long>(&action), 0, sizeof(action.mask)) == 0;
}

bool MakePipe(int fds[2])
{
    return Call(kPipe2, reinterpret_cast<long long>(fds), kCloexec) == 0;
}

long long ReadByte(int fd, unsigned char* byte)
{
    long long result;
    do {
        result = Call(kRead, fd, reinterpret_cast<long long>(byte), 1);
    } while (result == kInterrupted);
    return result;
}

long long WriteByte(int fd, unsigned char byte)
{
    long long result;
    do {
        result = Call(kWrite, fd, reinterpret_cast<long long>(&byte), 1);
    } while (result == kInterrupted);
    return result;
}

void Close(int fd)
{
    Call(kClose, fd);
}

bool Kill(long long pid, int signalNumber)
{
    return pid > 0 && Call(kKill, pid, signalNumber) == 0;
}

} // namespace linux_host
} // namespace platform
