// The Linux system under Wine, for the few things Win32 has no word for: the
// signals another Linux process sends this one. Wine lets a SIGTERM or
// SIGHUP end a Windows program at once, so the signal layer catches them
// here with Linux's own calls. Internal to platform/win.
#pragma once

namespace platform {
namespace linux_host {

// Linux's signal numbers (x86-64).
constexpr int kSigHup = 1;
constexpr int kSigInt = 2;
constexpr int kSigQuit = 3;
constexpr int kSigUsr1 = 10;
constexpr int kSigUsr2 = 12;
constexpr int kSigPipe = 13;
constexpr int kSigAlrm = 14;
constexpr int kSigTerm = 15;

// True when this process is a Windows program that Wine runs on Linux
// x86-64, where the calls below exist.
bool Available();

// A Linux system call; a negative result is -errno.
long long Call(long long number, long long a = 0, long long b = 0, long long c = 0, long long d = 0);

// What a signal does from now on: its handler is called with the signal
// number on Linux's calling convention, in whatever thread it lands on, so
// it may do no more than further system calls. Null handler: the default.
#define VEDA_LINUX_ABI __attribute__((sysv_abi))
using Handler = void(VEDA_LINUX_ABI*)(int);
bool SetHandler(int signalNumber, Handler handler);

// A pipe closed on exec: fds[0] to read, fds[1] to write. False on failure.
bool MakePipe(int fds[2]);
// One byte through Linux's read and write, again after an interruption.
// The result is the system call's.
long long ReadByte(int fd, unsigned char* byte);
long long WriteByte(int fd, unsigned char byte);
void Close(int fd);

// Sends a signal to a Linux process.
bool Kill(long long pid, int signalNumber);

} // namespace linux_host
} // namespace platform
