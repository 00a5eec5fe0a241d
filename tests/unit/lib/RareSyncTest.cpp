/*
 * Checks with a second thread as witness that CQnCriticalSection is recursive and that
 * RareSingleLock gives it back when an exception unwinds its scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "lib/RareSync.h"

namespace {

TEST(RareSync, HolderMayTakeTheLockAgainAndOthersWaitForTheLastRelease)
{
    CQnCriticalSection lock;
    lock.Lock();
    lock.Lock(); // re-entry does not block
    std::atomic<bool> taken{false};
    std::thread other([&] {
        lock.Lock();
        taken = true;
        lock.Unlock();
    });
    lock.Unlock();
    // One unlock is still owed; the pause gives the other thread time to get in wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken) << "taken while still held once";
    lock.Unlock();
    other.join();
    EXPECT_TRUE(taken);
}

TEST(RareSync, SingleLockReleasesWhenItsScopeIsLeftByAnException)
{
    CQnCriticalSection lock;
    try {
        RareSingleLock hold(&lock);
        throw std::runtime_error("leave early");
    } catch (const std::runtime_error&) {
    }
    std::atomic<bool> taken{false};
    // Another thread must ask: the holder itself would get in again.
    std::thread other([&] {
        RareSingleLock hold(&lock);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
}

} // namespace
