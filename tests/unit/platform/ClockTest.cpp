/*
 * Checks the wall clock, the monotonic clock and the thread and process ids. Exact values cannot
 * be known in advance, so the tests look at ranges, differences and agreement between fields.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Threads.h"

namespace {

using namespace platform;

// Day of the week of a Gregorian date, 0 = Sunday as in SYSTEMTIME.
int DayOfWeek(int year, int month, int day)
{
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year.
    if (month < 3) year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}

TEST(PlatformClockTest, LocalTimeIsAPlausibleCalendarDate)
{
    SystemTime now;
    LocalTime(&now);
    EXPECT_GE(now.year, 2020);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
    EXPECT_LE(now.hour, 23);
    EXPECT_LE(now.minute, 59);
    EXPECT_LE(now.second, 59);
    EXPECT_LE(now.milliseconds, 999);
    EXPECT_EQ(DayOfWeek(now.year, now.month, now.day), now.dayOfWeek);
}

TEST(PlatformClockTest, MonotonicClockAdvancesWithSleep)
{
    const std::uint64_t before = MonotonicMs();
    SleepMs(100);
    const std::uint64_t after = MonotonicMs();
    // The lower bound sits under the 100 ms slept to allow for coarse timers; the upper one leaves
    // room for a busy machine.
    EXPECT_GE(after - before, 80u);
    EXPECT_LT(after - before, 5000u);
}

TEST(PlatformClockTest, ThreadIdsDifferBetweenThreadsAndStayPerThread)
{
    const unsigned long mine = CurrentThreadId();
    EXPECT_EQ(mine, CurrentThreadId());
    // Starts equal to mine, so the test also fails if the thread never stores its id.
    unsigned long other = mine;
    unsigned long otherProcess = 0;
    std::thread t([&] {
        other = CurrentThreadId();
        otherProcess = CurrentProcessId();
    });
    t.join();
    EXPECT_NE(mine, other);
    EXPECT_NE(0u, CurrentProcessId());
    EXPECT_EQ(CurrentProcessId(), otherProcess);
}

} // namespace
