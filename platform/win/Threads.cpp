// Events and threads: Win32 kernel objects and the CRT's thread start.
#include <windows.h>
#include <process.h>

#include <new>

#include "platform/Threads.h"

namespace platform {

namespace {

// Wraps Win32 events, waits, sleeps and the last-error value, and starts threads through the CRT.
// StartThread packs the entry and its argument into a heap block, which RunThread copies and frees
// before it runs the entry. Failures come back as null, false or WaitResult::Failed; the
// stack-measuring calls do nothing or return 0 here.
struct ThreadStart {
    ThreadEntry entry;
    void* argument;
};

// Nothing may leave a thread's entry: an exception would end the process.
unsigned __stdcall RunThread(void* raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    try {
        return start.entry(start.argument);
    } catch (...) {
        return kThreadFailed;
    }
}

} // namespace

// Manual reset, not signaled at first: once set, it stays set until ResetEvent.
Handle NewManualEvent()
{
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

bool SignalEvent(Handle event)
{
    return SetEvent(event) != FALSE;
}

bool ResetEvent(Handle event)
{
    // The :: picks the Win32 function; without it this would call itself.
    return ::ResetEvent(event) != FALSE;
}

void ReleaseUnusedStack() {}

std::size_t StackResidentBytes()
{
    return 0;
}

void MarkStackUnused() {}

std::size_t StackHighWaterBytes()
{
    return 0;
}

Handle StartThread(ThreadEntry entry, void* argument, std::size_t stackBytes)
{
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadStart* start = new (std::nothrow) ThreadStart{entry, argument};
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Reserved, not committed: an idle thread holds only the pages it touched.
    const unsigned size = stackBytes > 0x40000000u ? 0x40000000u : static_cast<unsigned>(stackBytes);
    // Size 0 asks for the default stack, so it goes without the reservation flag.
    Handle thread = reinterpret_cast<Handle>(
        _beginthreadex(nullptr, size, RunThread, start, size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr));
    // A started thread owns start and frees it in RunThread; deleting it here then would free it
    // twice.
    if (thread == nullptr) delete start;
    return thread;
}

WaitResult WaitHandle(Handle handle, unsigned milliseconds)
{
    switch (WaitForSingleObject(handle, milliseconds)) {
    case WAIT_OBJECT_0:
        return WaitResult::Signaled;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    default:
        return WaitResult::Failed;
    }
}

bool ReleaseHandle(Handle handle)
{
    return CloseHandle(handle) != FALSE;
}

unsigned long LastErrorCode()
{
    return GetLastError();
}

void SetLastErrorCode(unsigned long code)
{
    SetLastError(code);
}

void SleepMs(unsigned milliseconds)
{
    Sleep(milliseconds);
}

} // namespace platform
