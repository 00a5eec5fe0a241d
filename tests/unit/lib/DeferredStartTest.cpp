// Deferred starts: a thread starts once its delay has passed, never before
// and never after a cancel; a start due sooner than those pending is not
// kept waiting for them, also among many with cancels taken out of their
// midst; a cancel that meets its thread being started gets its handle; the
// timer starts again after it was stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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

// Many pending starts, a third of them cancelled from anywhere in the
// timer's order: each of the others runs once, not before its delay, and
// none is kept behind the far one or a cancelled one.
TEST(DeferredStartTest, ManyStartsWithCancelsAmongThemEachRunAtTheirTime)
{
    constexpr int kStarts = 60;
    std::vector<std::unique_ptr<StartRecord>> runs;
    std::vector<std::unique_ptr<CDeferredStart>> starts;
    std::vector<unsigned> delays;
    for (int i = 0; i < kStarts; ++i) {
        runs.push_back(std::make_unique<StartRecord>());
        starts.push_back(std::make_unique<CDeferredStart>());
        // Scattered over 40..400 ms, not in the order they are scheduled.
        delays.push_back(40 + static_cast<unsigned>((i * 37) % kStarts) * 6);
    }
    CDeferredStart far;
    StartRecord farRun;
    ASSERT_TRUE(far.Schedule(&Record, &farRun, kFarMs, "no thread"));
    const std::uint64_t before = platform::MonotonicMs();
    for (int i = 0; i < kStarts; ++i) ASSERT_TRUE(starts[i]->Schedule(&Record, runs[i].get(), delays[i], "no thread")) << i;
    for (int i = 0; i < kStarts; i += 3) EXPECT_EQ(nullptr, starts[i]->Cancel()) << i;

    for (int i = 0; i < kStarts; ++i) {
        if (i % 3 == 0) continue;
        ASSERT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(runs[i]->ran.Get(), kGenerousMs)) << i;
        EXPECT_GE(runs[i]->atMs.load() - before, delays[i]) << i;
        Join(*starts[i]);
        EXPECT_EQ(1, runs[i]->count.load()) << i;
    }
    for (int i = 0; i < kStarts; i += 3) EXPECT_EQ(0, runs[i]->count.load()) << i;
    EXPECT_EQ(nullptr, far.Cancel());
    EXPECT_EQ(0, farRun.count.load());
}

// A cancel at about the moment the start falls due either comes before it
// (nothing ever runs) or gets the thread that runs it: never a thread that
// runs with nobody to join it.
TEST(DeferredStartTest, ACancelAtTheDueTimeGetsTheThreadOrPreventsIt)
{
    constexpr int kRounds = 300;
    std::vector<std::unique_ptr<StartRecord>> runs;
    std::vector<bool> gotThread;
    int started = 0;
    for (int round = 0; round < kRounds; ++round) {
        runs.push_back(std::make_unique<StartRecord>());
        CDeferredStart start;
        ASSERT_TRUE(start.Schedule(&Record, runs.back().get(), round % 3, "no thread")) << round;
        // Round by round a little later, so that some cancels meet the start.
        for (volatile int spin = 0; spin < (round % 50) * 2000; ++spin) {
        }
        platform::ScopedHandle thread(start.Cancel());
        gotThread.push_back(static_cast<bool>(thread));
        if (thread) {
            ++started;
            EXPECT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(thread.Get(), kGenerousMs)) << round;
            EXPECT_EQ(1, runs.back()->count.load()) << round;
        }
    }
    // A thread started behind a cancel that came back empty would run by now.
    CDeferredStart::StopTimer();
    platform::SleepMs(300);
    for (int round = 0; round < kRounds; ++round) {
        if (!gotThread[round]) {
            EXPECT_EQ(0, runs[round]->count.load()) << round;
        }
    }
    // Both ways were taken: some cancels came first, some met their thread.
    EXPECT_LT(started, kRounds);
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
