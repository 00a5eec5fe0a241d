/*
 * Checks that the descriptor limit can be raised, that the granted number of sockets can really be
 * opened, and that running out is reported as such; a last test checks the process CPU clock. The
 * limit belongs to the whole process, so the test that lowers it saves it and puts it back.
 */
#include "platform/OpenFiles.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/Clock.h"
#include "platform/Sockets.h"

namespace {

using namespace platform;

constexpr int kIpv4Family = 2;

TEST(PlatformOpenFilesTest, RaisingKeepsOrLiftsTheLimit)
{
    const unsigned long before = OpenFileLimit();
    const unsigned long raised = RaiseOpenFileLimit();
    EXPECT_GE(raised, before);
    EXPECT_EQ(raised, OpenFileLimit());
}

TEST(PlatformOpenFilesTest, TheLimitGrantedCoversThatManySockets)
{
    ASSERT_TRUE(SocketsStartup());
    const unsigned long limit = RaiseOpenFileLimit(); // 0: none
    // With no limit, or one of at least 300, the test opens 300 - 32 = 268 sockets; a limit of 256
    // gives 224.
    const unsigned long wanted = 300;
    // Some descriptors are taken already (standard streams, the test runner's).
    const unsigned long open = (limit == 0 || limit >= wanted ? wanted : limit) - 32;
    {
        std::vector<ScopedSocket> sockets;
        for (unsigned long i = 0; i < open; ++i) {
            sockets.emplace_back(SocketCreate(kIpv4Family));
            ASSERT_TRUE(sockets.back().Valid()) << "socket " << i << " of " << open << " within a limit of " << limit;
        }
    }
    SocketsCleanup();
}

// At the limit a new socket fails with an error that says so.
TEST(PlatformOpenFilesTest, AtTheLimitSocketsFailAsOutOfDescriptors)
{
    const unsigned long saved = OpenFileLimit();
    // Setting the limit to its present value changes nothing, but shows whether the system lets it
    // be set at all.
    if (saved == 0 || !SetOpenFileLimit(saved)) GTEST_SKIP() << "no descriptor limit on this system";
    ASSERT_TRUE(SocketsStartup());
    std::vector<ScopedSocket> held;
    ASSERT_TRUE(SetOpenFileLimit(64));
    int error = 0;
    for (int i = 0; i < 200; ++i) {
        ScopedSocket s(SocketCreate(kIpv4Family));
        if (!s.Valid()) {
            error = SocketLastError();
            break;
        }
        held.push_back(std::move(s));
    }
    // Frees the descriptors and restores the limit before the checks, so a failed expectation does
    // not leave the process short of them.
    held.clear();
    ASSERT_TRUE(SetOpenFileLimit(saved));
    EXPECT_NE(0, error) << "never ran out with a limit of 64";
    EXPECT_TRUE(SocketOutOfDescriptors(error)) << error;
    EXPECT_FALSE(SocketOutOfDescriptors(0));
    SocketsCleanup();
}

TEST(PlatformProcessCpuTest, GrowsWithWork)
{
    const std::uint64_t start = ProcessCpuMs();
    const std::uint64_t until = MonotonicMs() + 300;
    // Volatile keeps the compiler from dropping the store that makes up the work.
    volatile unsigned spin = 0;
    while (MonotonicMs() < until) spin = spin + 1;
    const std::uint64_t busy = ProcessCpuMs() - start;
    EXPECT_GE(busy, 100u) << "300 ms of work";
    EXPECT_LT(busy, 5000u);
}

} // namespace
