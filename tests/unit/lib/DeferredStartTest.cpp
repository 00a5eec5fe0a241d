// Deferred starts: a thread starts once its delay has passed, never before
// and never after a cancel; a start due sooner than those pending is not
// kept waiting for them; the timer starts again after it was stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "lib/DeferredStart.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace {

constexpr unsigned kGenerousMs = 10000;
constexpr unsigned kFarMs = 60000;

struct StartRecord {
    platform::ScopedHandle ran{platform::NewManualEvent()};
    std::atomic<int> count{0};
    std::atomic<std::uint64_t> atMs{0};
};

unsigned Record(void* argument)
{
    StartRecord* run = static_cast<StartRecord*>(argument);
    run->atMs.store(platform::MonotonicMs());
    run->count.fetch_add(1);
    platform::SignalEvent(run->ran.Get());
    return 0;
}

// Waits for the thread the start ran on and releases it.
void Join(CDeferredStart& start)
{
    platform::ScopedHandle thread(start.Cancel());
    ASSERT_TRUE(thread);
    EXPECT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(thread.Get(), kGenerousMs));
}

TEST(DeferredStartTest, RunsOnceItsDelayHasPassed)
{
    StartRecord run;
    ASSERT_TRUE(run.ran);
    CDeferredStart start;
    const std::uint64_t before = platform::MonotonicMs();
    ASSERT_TRUE(start.Schedule(&Record, &run, 80, "no thread"));
    EXPECT_TRUE(start.Scheduled());
    ASSERT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(run.ran.Get(), kGenerousMs));
    EXPECT_GE(run.atMs.load() - before, 80u);
    Join(start);
    EXPECT_FALSE(start.Scheduled());
    EXPECT_EQ(1, run.count.load());
}

TEST(DeferredStartTest, ACancelBeforeTheDelayStartsNothing)
{
    StartRecord run;
    CDeferredStart start;
    ASSERT_TRUE(start.Schedule(&Record, &run, kFarMs, "no thread"));
    EXPECT_EQ(nullptr, start.Cancel());
    EXPECT_FALSE(start.Scheduled());
    // Scheduled again, cancelled again: the first one is gone from the timer.
    ASSERT_TRUE(start.Schedule(&Record, &run, kFarMs, "no thread"));
    EXPECT_EQ(nullptr, start.Cancel());
    CDeferredStart::StopTimer();
    EXPECT_EQ(0, run.count.load());
}

TEST(DeferredStartTest, ASoonerStartIsNotKeptWaitingForALaterOne)
{
    StartRecord late;
    StartRecord soon;
    CDeferredStart lateStart;
    CDeferredStart soonStart;
    ASSERT_TRUE(lateStart.Schedule(&Record, &late, kFarMs, "no thread"));
    ASSERT_TRUE(soonStart.Schedule(&Record, &soon, 20, "no thread"));
    ASSERT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(soon.ran.Get(), kGenerousMs));
    Join(soonStart);
    EXPECT_EQ(nullptr, lateStart.Cancel());
    EXPECT_EQ(0, late.count.load());
}

TEST(DeferredStartTest, TheTimerStartsAgainAfterAStop)
{
    for (int round = 0; round < 3; ++round) {
        StartRecord run;
        CDeferredStart start;
        ASSERT_TRUE(start.Schedule(&Record, &run, 1, "no thread"));
        ASSERT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(run.ran.Get(), kGenerousMs)) << round;
        Join(start);
        CDeferredStart::StopTimer();
        EXPECT_EQ(1, run.count.load());
    }
}

} // namespace
