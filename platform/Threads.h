// Threads, manual-reset events, sleeping and the last system error.
#pragma once

namespace platform {

// A kernel object the module waits on: an event or a thread.
typedef void* Handle;

constexpr unsigned kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signaled, TimedOut, Failed };

// CreateEventA(NULL, TRUE, FALSE, NULL): unnamed, manual reset, not
// signalled. Null on failure (the last error tells why).
Handle NewManualEvent();
bool SignalEvent(Handle event);
bool ResetEvent(Handle event);

// _beginthreadex with default security and stack, running at once. The
// thread's handle is signalled when the entry function has returned. An
// exception that leaves the entry ends only the thread (on Windows with
// exit code kThreadFailed), never the process.
typedef unsigned (*ThreadEntry)(void* argument);
constexpr unsigned kThreadFailed = 0xE0000001u;
Handle StartThread(ThreadEntry entry, void* argument);

// WaitForSingleObject on an event or a thread.
WaitResult WaitHandle(Handle handle, unsigned milliseconds);
// CloseHandle. Closing a thread handle does not stop the thread.
bool ReleaseHandle(Handle handle);

// GetLastError()/SetLastError() (errno on POSIX).
unsigned long LastErrorCode();
void SetLastErrorCode(unsigned long code);

void SleepMs(unsigned milliseconds);

} // namespace platform
