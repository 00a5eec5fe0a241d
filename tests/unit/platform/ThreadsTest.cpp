#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/MemoryBlock.h"

namespace {

using namespace platform;

// Uses the steady clock, so a change of the system time during a test does not distort the result.
// Fractions of a millisecond are cut off.
long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// An event handle that is released on every way out of a test.
struct ScopedEvent {
    ScopedEvent() : handle(NewManualEvent()) {}
    ~ScopedEvent()
    {
        if (handle != nullptr) ReleaseHandle(handle);
    }
    // A copy would hold the same handle, and both destructors would release it.
    ScopedEvent(const ScopedEvent&) = delete;
    ScopedEvent& operator=(const ScopedEvent&) = delete;
    Handle handle;
};

TEST(PlatformEventTest, ManualResetEventStaysSignalledUntilReset)
{
    ScopedEvent event;
    ASSERT_NE(nullptr, event.handle);
    // A timeout of 0 only polls: a new event starts unsignalled.
    EXPECT_EQ(WaitResult::TimedOut, WaitHandle(event.handle, 0));
    ASSERT_TRUE(SignalEvent(event.handle));
    EXPECT_EQ(WaitResult::Signaled, WaitHandle(event.handle, 0));
    // The second successful wait shows that the first one did not use up the signal, which is what
    // sets a manual-reset event apart.
    EXPECT_EQ(WaitResult::Signaled, WaitHandle(event.handle, 1000));
    ASSERT_TRUE(ResetEvent(event.handle));
    EXPECT_EQ(WaitResult::TimedOut, WaitHandle(event.handle, 0));
}

TEST(PlatformEventTest, FiniteWaitTimesOutAfterAboutTheGivenTime)
{
    ScopedEvent event;
    ASSERT_NE(nullptr, event.handle);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitResult::TimedOut, WaitHandle(event.handle, 200));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 3000);
}

TEST(PlatformEventTest, SignalFromAnotherThreadWakesEveryWaiter)
{
    ScopedEvent event;
    ASSERT_NE(nullptr, event.handle);
    std::atomic<int> woken{0};
    // The comparison adds 0 or 1, and the counter is atomic because both threads add to it. One
    // waiter has a finite timeout and the other none, so both kinds of wait are covered.
    std::thread first([&] { woken += WaitHandle(event.handle, 10000) == WaitResult::Signaled; });
    std::thread second([&] { woken += WaitHandle(event.handle, kInfinite) == WaitResult::Signaled; });
    // Gives both threads time to block first. A late one still passes, because the event stays
    // signalled.
    SleepMs(50);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SignalEvent(event.handle));
    first.join();
    second.join();
    EXPECT_EQ(2, woken.load());
    EXPECT_LT(MsSince(start), 5000);
}

// Lives on the test's stack and is used by the thread through a pointer. The flag is atomic
// because the test reads it while the thread may still be running.
struct Gate {
    Handle go = nullptr;
    std::atomic<bool> ran{false};
};

unsigned WaitForGoThenMark(void* argument)
{
    Gate* gate = static_cast<Gate*>(argument);
    WaitHandle(gate->go, kInfinite);
    gate->ran = true;
    return 7;
}

TEST(PlatformThreadTest, HandleIsSignalledWhenTheEntryHasReturned)
{
    ScopedEvent go;
    Gate gate;
    gate.go = go.handle;
    Handle thread = StartThread(WaitForGoThenMark, &gate);
    ASSERT_NE(nullptr, thread);
    // The entry is blocked on go, so the thread handle has to stay unsignalled and the flag unset.
    EXPECT_EQ(WaitResult::TimedOut, WaitHandle(thread, 100));
    EXPECT_FALSE(gate.ran);

    ASSERT_TRUE(SignalEvent(go.handle));
    EXPECT_EQ(WaitResult::Signaled, WaitHandle(thread, 10000));
    EXPECT_TRUE(gate.ran);
    // Like a manual-reset event, the thread handle stays signalled after a successful wait.
    EXPECT_EQ(WaitResult::Signaled, WaitHandle(thread, 0));
    EXPECT_TRUE(ReleaseHandle(thread));
}

// Borrows its handles: go is shared by all workers, done belongs to one, and the test's
// ScopedEvent objects release them.
struct Worker {
    Handle go = nullptr;
    Handle done = nullptr;
};

unsigned WorkAfterRelease(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    WaitHandle(worker->go, kInfinite);
    SignalEvent(worker->done);
    return 0;
}

TEST(PlatformThreadTest, ReleasingTheHandleBeforeTheThreadEndsIsSafe)
{
    constexpr int kThreads = 16;
    ScopedEvent go;
    ScopedEvent done[kThreads];
    Worker workers[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        workers[i].go = go.handle;
        workers[i].done = done[i].handle;
        Handle thread = StartThread(WorkAfterRelease, &workers[i]);
        ASSERT_NE(nullptr, thread);
        // The thread cannot have finished yet, as go is signalled only after the loop, so the
        // release surely happens while it is alive.
        EXPECT_TRUE(ReleaseHandle(thread));
    }
    ASSERT_TRUE(SignalEvent(go.handle));
    // With the thread handles gone, the done events are the only sign that the workers got
    // through. One signal of go frees all sixteen.
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(WaitResult::Signaled, WaitHandle(done[i].handle, 10000)) << i;
    // Let the released threads finish their exit before the events go.
    SleepMs(100);
}

unsigned ReturnAtOnce(void*)
{
    return 0;
}

TEST(PlatformThreadTest, ReleasingAfterTheThreadEndedIsSafe)
{
    Handle thread = StartThread(ReturnAtOnce, nullptr);
    ASSERT_NE(nullptr, thread);
    SleepMs(100);
    EXPECT_EQ(WaitResult::Signaled, WaitHandle(thread, 0));
    EXPECT_TRUE(ReleaseHandle(thread));
}

TEST(PlatformLastErrorTest, IsKeptPerThread)
{
    // Both threads spin on atomics between setting and reading, as any
    // system call in between may change the code.
    std::atomic<int> step{0};
    unsigned long seenByOther = 0;
    std::thread other([&] {
        while (step.load() != 1) {
        }
        SetLastErrorCode(5);
        step = 2;
        while (step.load() != 3) {
        }
        seenByOther = LastErrorCode();
    });
    // The steps force an order: this thread sets 1234, the other sets 5, this one reads, then the
    // other reads. A code shared by the process would read 5 here. The plain variable seenByOther
    // is read only after the join.
    SetLastErrorCode(1234);
    step = 1;
    while (step.load() != 2) {
    }
    const unsigned long seenHere = LastErrorCode();
    step = 3;
    other.join();
    EXPECT_EQ(1234u, seenHere);
    EXPECT_EQ(5u, seenByOther);
}

TEST(PlatformSleepTest, SleepsAtLeastAboutTheGivenTime)
{
    auto start = std::chrono::steady_clock::now();
    SleepMs(100);
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, 3000);
}

} // namespace

// A call that goes deep touches the stack; what lies below the caller's
// frame afterwards goes back on request, and is usable again after.
namespace {

__attribute__((noinline)) unsigned TouchStack(int frames)
{
    volatile unsigned char block[4096];
    for (std::size_t i = 0; i < sizeof block; i += 64) block[i] = static_cast<unsigned char>(frames + i);
    const unsigned below = frames > 1 ? TouchStack(frames - 1) : 0;
    return below + block[frames % 64];
}

struct StackFigures {
    std::size_t touched = 0;
    std::size_t released = 0;
    std::size_t highWater = 0;
    unsigned again = 0;
};

unsigned MeasureStack(void* raw)
{
    StackFigures* figures = static_cast<StackFigures*>(raw);
    MarkStackUnused();
    TouchStack(24);
    figures->highWater = StackHighWaterBytes();
    figures->touched = StackResidentBytes();
    ReleaseUnusedStack();
    figures->released = StackResidentBytes();
    figures->again = TouchStack(24);
    return 0;
}

} // namespace

TEST(PlatformThreadTest, AnIdleThreadGivesBackTheStackADeepCallTouched)
{
    StackFigures figures;
    ScopedHandle thread(StartThread(&MeasureStack, &figures, SessionStackBytes()));
    ASSERT_TRUE(thread);
    ASSERT_EQ(WaitResult::Signaled, WaitHandle(thread.Get(), 30000));
    if (figures.touched == 0) GTEST_SKIP() << "the platform does not tell what of a stack is in memory";
    EXPECT_GE(figures.touched, 24u * 4096u);
    EXPECT_LE(figures.released, 16u * 1024u) << "touched " << figures.touched;
    if (figures.highWater != 0) {
        EXPECT_GE(figures.highWater, 24u * 4096u);
        EXPECT_LT(figures.highWater, SessionStackBytes());
    }
}

// An idle session gives its stack back every few seconds: however often,
// its heap stays as it was after the first time.
namespace {

struct HeapFigures {
    std::size_t afterFirst = 0;
    std::size_t afterMany = 0;
};

unsigned ReleaseStackOften(void* raw)
{
    HeapFigures* figures = static_cast<HeapFigures*>(raw);
    ReleaseUnusedStack();
    figures->afterFirst = HeapBytesInUse();
    for (int i = 0; i < 20; ++i) ReleaseUnusedStack();
    figures->afterMany = HeapBytesInUse();
    return 0;
}

} // namespace

TEST(PlatformThreadTest, GivingBackTheStackOftenTakesNoHeap)
{
    HeapFigures figures;
    ScopedHandle thread(StartThread(&ReleaseStackOften, &figures, SessionStackBytes()));
    ASSERT_TRUE(thread);
    ASSERT_EQ(WaitResult::Signaled, WaitHandle(thread.Get(), 30000));
    if (figures.afterFirst == 0) GTEST_SKIP() << "the platform does not tell what its heap holds";
    EXPECT_LE(figures.afterMany, figures.afterFirst) << "grew from " << figures.afterFirst;
}

