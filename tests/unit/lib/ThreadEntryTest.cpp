// A worker whose entry throws ends alone: the process, and the threads that
// wait for the worker, go on.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "platform/Threads.h"

namespace {

std::atomic<int> g_Reached{0};

unsigned ThrowsBadAlloc(void*)
{
    g_Reached++;
    throw std::bad_alloc();
}

unsigned ThrowsAnything(void*)
{
    g_Reached++;
    throw 42;
}

unsigned Returns(void* argument)
{
    static_cast<std::atomic<int>*>(argument)->store(7);
    return 0;
}

TEST(ThreadEntryTest, AnExceptionEndsOnlyItsThread)
{
    g_Reached = 0;
    for (platform::ThreadEntry entry : {&ThrowsBadAlloc, &ThrowsAnything}) {
        platform::Handle thread = platform::StartThread(entry, nullptr);
        ASSERT_NE(nullptr, thread);
        EXPECT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(thread, 10000));
        EXPECT_TRUE(platform::ReleaseHandle(thread));
    }
    EXPECT_EQ(2, g_Reached.load());

    // Threads still start and run after that.
    std::atomic<int> value{0};
    platform::Handle thread = platform::StartThread(&Returns, &value);
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(platform::WaitResult::Signaled, platform::WaitHandle(thread, 10000));
    EXPECT_TRUE(platform::ReleaseHandle(thread));
    EXPECT_EQ(7, value.load());
}

} // namespace
