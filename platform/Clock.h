// Clocks and ids.
#pragma once

#include <cstdint>

namespace platform {

// Shaped like a Win32 SYSTEMTIME: 16-bit fields in this order.
struct SystemTime {
    std::uint16_t year;
    std::uint16_t month;
    std::uint16_t dayOfWeek;
    std::uint16_t day;
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint16_t milliseconds;
};
static_assert(sizeof(SystemTime) == 16, "SYSTEMTIME layout");

// GetLocalTime.
void LocalTime(SystemTime* out);
// The local time now and how far it is ahead of UTC, in minutes (negative
// west of Greenwich), both of the same instant.
void LocalTimeWithOffset(SystemTime* out, int* utcOffsetMinutes);
// A clock that never goes back, in milliseconds.
std::uint64_t MonotonicMs();
// The processor time this process has used so far, user and system, in
// milliseconds.
std::uint64_t ProcessCpuMs();

unsigned long CurrentProcessId();
unsigned long CurrentThreadId();

} // namespace platform
