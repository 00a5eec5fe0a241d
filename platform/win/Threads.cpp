// Events and threads: Win32 kernel objects and the CRT's thread start.
#include <windows.h>
#include <process.h>

#include "platform/Threads.h"

namespace platform {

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
    return ::ResetEvent(event) != FALSE;
}

Handle StartThread(ThreadEntry entry, void* argument)
{
    return reinterpret_cast<Handle>(_beginthreadex(nullptr, 0, entry, argument, 0, nullptr));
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
