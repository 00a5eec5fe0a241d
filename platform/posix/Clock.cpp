// Clocks and ids on POSIX.
#include "platform/Clock.h"

#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

void FillLocal(const timespec& now, const tm& local, SystemTime* out)
{
    out->year = static_cast<std::uint16_t>(local.tm_year + 1900);
    out->month = static_cast<std::uint16_t>(local.tm_mon + 1);
    out->dayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    out->day = static_cast<std::uint16_t>(local.tm_mday);
    out->hour = static_cast<std::uint16_t>(local.tm_hour);
    out->minute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second shows as the last second of its minute, as Windows never has 60.
    out->second = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    out->milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
}

} // namespace

void LocalTime(SystemTime* out)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    FillLocal(now, local, out);
}

void LocalTimeWithOffset(SystemTime* out, int* utcOffsetMinutes)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    FillLocal(now, local, out);
    *utcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
}

std::uint64_t MonotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec / 1000000);
}

std::uint64_t ProcessCpuMs()
{
    timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
    return static_cast<std::uint64_t>(used.tv_sec) * 1000u + static_cast<std::uint64_t>(used.tv_nsec / 1000000);
}

unsigned long CurrentProcessId()
{
    return static_cast<unsigned long>(getpid());
}

unsigned long CurrentThreadId()
{
    // The kernel's id of the thread, as tools such as top and gdb show it.
    static thread_local unsigned long id = static_cast<unsigned long>(syscall(SYS_gettid));
    return id;
}

} // namespace platform
