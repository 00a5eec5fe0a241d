/*
 * Checks that the recursive lock keeps other threads out until its nested entries are all undone,
 * first by watching a blocked thread, then by racing three threads on a shared counter.
 */
#include "platform/Locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Threads.h"

namespace {

using namespace platform;

TEST(PlatformRecursiveLockTest, HolderReentersAndOthersWaitUntilTheLastLeave)
{
    RecursiveLock lock;
    lock.Enter();
    lock.Enter();

    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });

    // Gives the other thread time to reach its Enter and block there.
    SleepMs(100);
    EXPECT_FALSE(entered);
    lock.Leave();
    SleepMs(100);
    EXPECT_FALSE(entered) << "one Leave of two released the lock";
    lock.Leave();
    other.join();
    EXPECT_TRUE(entered);
}

TEST(PlatformRecursiveLockTest, KeepsACounterConsistentAcrossThreads)
{
    RecursiveLock lock;
    // Deliberately not atomic: the lock alone keeps the three threads' 3 * 20000 increments from
    // being lost.
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            lock.Enter();
            lock.Enter();
            ++counter;
            lock.Leave();
            lock.Leave();
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(60000, counter);
}

} // namespace
