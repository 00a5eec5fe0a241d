// Threads, manual-reset events, sleeping and the last system error.
#pragma once

#include <cstddef>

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

// The stack a thread of a session asks for (the host's connection thread,
// the module's keep-alive workers and timer): small, since an idle session
// keeps its thread and thousands may be open; the deepest path of a session
// fits it several times over. Builds with a sanitizer, whose frames are
// larger, ask for more.
std::size_t SessionStackBytes();

// _beginthreadex with default security and a stack of stackBytes (0: the
// system's default), running at once; on Windows the size is a reservation
// (STACK_SIZE_PARAM_IS_A_RESERVATION), committed as it is used. The
// thread's handle is signalled when the entry function has returned. An
// exception that leaves the entry ends only the thread (on Windows with
// exit code kThreadFailed), never the process.
typedef unsigned (*ThreadEntry)(void* argument);
constexpr unsigned kThreadFailed = 0xE0000001u;
Handle StartThread(ThreadEntry entry, void* argument, std::size_t stackBytes = SessionStackBytes());

// Gives the system back the pages of the calling thread's stack below the
// caller's frame, which a deeper call touched once: a thread that has gone
// idle then holds only the pages its frames use now. A later deeper call
// gets zeroed pages again. Nothing on Windows, where the stack's guard
// page must stay where it is, nor in builds with a sanitizer.
void ReleaseUnusedStack();

// The bytes of the calling thread's stack that are in memory now; 0 where
// the platform cannot tell (Windows, and builds with a sanitizer).
std::size_t StackResidentBytes();

// The stack the calling thread has used at most since it called
// MarkStackUnused, for a measure of the deepest path; 0 where the
// platform cannot tell (Windows, and builds with a sanitizer).
void MarkStackUnused();
std::size_t StackHighWaterBytes();

// WaitForSingleObject on an event or a thread.
WaitResult WaitHandle(Handle handle, unsigned milliseconds);
// CloseHandle. Closing a thread handle does not stop the thread.
bool ReleaseHandle(Handle handle);

// Owner of one event or thread handle: released on every way out. Owning
// a thread's handle does not stop the thread; whoever starts one joins it
// before its owner goes.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(Handle handle) : m_handle(handle) {}
    ~ScopedHandle() { Reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    ScopedHandle& operator=(ScopedHandle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_handle = other.m_handle;
            other.m_handle = nullptr;
        }
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    Handle Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    // Releases the handle held, if any, and holds the new one; false when
    // the system refused to release the old one.
    bool Reset(Handle handle = nullptr)
    {
        const bool released = m_handle == nullptr || ReleaseHandle(m_handle);
        m_handle = handle;
        return released;
    }

private:
    Handle m_handle = nullptr;
};

// GetLastError()/SetLastError() (errno on POSIX).
unsigned long LastErrorCode();
void SetLastErrorCode(unsigned long code);

void SleepMs(unsigned milliseconds);

} // namespace platform
