// Clocks and ids: the Win32 calls themselves.
#include <windows.h>

#include "platform/Clock.h"

namespace platform {

static_assert(sizeof(SystemTime) == sizeof(SYSTEMTIME), "SYSTEMTIME layout");

namespace {

void CopyTime(const SYSTEMTIME& from, SystemTime* out)
{
    out->year = from.wYear;
    out->month = from.wMonth;
    out->dayOfWeek = from.wDayOfWeek;
    out->day = from.wDay;
    out->hour = from.wHour;
    out->minute = from.wMinute;
    out->second = from.wSecond;
    out->milliseconds = from.wMilliseconds;
}

} // namespace

void LocalTime(SystemTime* out)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    CopyTime(now, out);
}

void LocalTimeWithOffset(SystemTime* out, int* utcOffsetMinutes)
{
    // One instant, turned into local time by the zone's rules for that date.
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    SYSTEMTIME local;
    FILETIME utcFile, localFile;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) || !SystemTimeToFileTime(&utc, &utcFile) ||
        !SystemTimeToFileTime(&local, &localFile)) {
        local = utc;
        utcFile = localFile = FILETIME{};
    }
    auto ticks = [](const FILETIME& t) {
        return static_cast<long long>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    const long long difference = ticks(localFile) - ticks(utcFile); // 100-ns units
    *utcOffsetMinutes = static_cast<int>(difference / 600000000LL);
    CopyTime(local, out);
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
