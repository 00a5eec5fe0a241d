// Clocks and ids: the Win32 calls themselves.
#include <windows.h>

#include "platform/Clock.h"

namespace platform {

static_assert(sizeof(SystemTime) == sizeof(SYSTEMTIME), "SYSTEMTIME layout");

void LocalTime(SystemTime* out)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    out->year = now.wYear;
    out->month = now.wMonth;
    out->dayOfWeek = now.wDayOfWeek;
    out->day = now.wDay;
    out->hour = now.wHour;
    out->minute = now.wMinute;
    out->second = now.wSecond;
    out->milliseconds = now.wMilliseconds;
}

std::uint64_t MonotonicMs()
{
    // The 64-bit count does not wrap after 49.7 days as the 32-bit GetTickCount does.
    return GetTickCount64();
}

std::uint64_t ProcessCpuMs()
{
    FILETIME created, exited, kernel, user;
    // A failed query also reads as 0 ms.
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& t) {
        // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Kernel and user time are added before dividing, so only one remainder is lost: 156250 units
    // give 15 ms.
    return (ticks(kernel) + ticks(user)) / 10000u; // 100-ns units
}

unsigned long CurrentProcessId()
{
    return GetCurrentProcessId();
}

unsigned long CurrentThreadId()
{
    return GetCurrentThreadId();
}

} // namespace platform
