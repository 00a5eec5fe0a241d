#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

#include "platform/Process.h"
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

// The offset belongs to the same instant: local time less the offset is one
// UTC time for every reading, whatever the zone (the minute may turn between
// the two readings, so both orders are allowed a minute).
TEST(PlatformClockTest, LocalTimeWithOffsetIsLocalTimeAndAZoneOffset)
{
    SystemTime withOffset;
    int offset = 12345;
    LocalTimeWithOffset(&withOffset, &offset);
    SystemTime plain;
    LocalTime(&plain);
    EXPECT_GE(offset, -14 * 60);
    EXPECT_LE(offset, 14 * 60);
    EXPECT_EQ(DayOfWeek(withOffset.year, withOffset.month, withOffset.day), withOffset.dayOfWeek);
    auto minutes = [](const SystemTime& t) {
        return ((static_cast<long long>(t.year) * 400 + t.month * 32 + t.day) * 24 + t.hour) * 60 + t.minute;
    };
    const long long apart = minutes(plain) - minutes(withOffset);
    EXPECT_TRUE(apart == 0 || apart == 1) << "LocalTime and LocalTimeWithOffset disagree by " << apart << " minutes";
}

// Minutes from 1970 of a broken-down time, by the civil calendar.
long long CivilMinutes(const std::tm& t)
{
    long long y = t.tm_year + 1900;
    const long long m = t.tm_mon + 1;
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
    const long long days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    return (days * 24 + t.tm_hour) * 60 + t.tm_min;
}

// The offset is the zone's: what the C library's local and UTC readings of
// one instant differ by. On POSIX also under a zone of half hours east.
TEST(PlatformClockTest, TheOffsetIsTheZonesAsTheCLibrarySeesIt)
{
    std::string saved;
    const bool hadZone = EnvironmentValue("TZ", &saved);
    const bool posix = ExecutableSuffix()[0] == '\0';
    for (const char* zone : {"", "XYZ-5:30", "ABC+8"}) {
        if (zone[0] && !posix) continue; // Windows takes its zone from the system, not TZ
        if (zone[0]) SetEnvironmentValue("TZ", zone);
        const std::time_t now = std::time(nullptr);
        const std::tm local = *std::localtime(&now); // and the zone is read again
        const std::tm utc = *std::gmtime(&now);
        SystemTime time;
        int offset = 0;
        LocalTimeWithOffset(&time, &offset);
        const long long expected = CivilMinutes(local) - CivilMinutes(utc);
        EXPECT_EQ(offset, expected) << "'" << zone << "'";
        if (std::string(zone) == "XYZ-5:30") {
            EXPECT_EQ(offset, 330);
        } else if (std::string(zone) == "ABC+8") {
            EXPECT_EQ(offset, -480);
        }
    }
    SetEnvironmentValue("TZ", hadZone ? saved.c_str() : nullptr);
    const std::time_t now = std::time(nullptr);
    std::localtime(&now);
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
