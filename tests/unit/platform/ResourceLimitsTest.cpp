#include "platform/ResourceLimits.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/Sockets.h"

namespace {

using namespace platform;

// AF_INET has the same number on every target we build for.
constexpr int kIpv4Family = 2;

TEST(PlatformResourceLimitsTest, RaisingNeverLowersAndIsStable)
{
    // Any system grants a few dozen descriptors.
    const unsigned long now = RaiseOpenFileLimit(64);
    ASSERT_GE(now, 64u);
    EXPECT_EQ(RaiseOpenFileLimit(32), now);
    EXPECT_EQ(RaiseOpenFileLimit(now), now);
}

TEST(PlatformResourceLimitsTest, TheLimitGrantedCoversThatManySockets)
{
    ASSERT_TRUE(SocketsStartup());
    const unsigned long limit = RaiseOpenFileLimit(300);
    ASSERT_GE(limit, 64u);
    // Some descriptors are taken already (standard streams, the test runner's).
    const unsigned long open = (limit >= 300 ? 300 : limit) - 32;
    {
        std::vector<ScopedSocket> sockets;
        for (unsigned long i = 0; i < open; ++i) {
            sockets.emplace_back(SocketCreate(kIpv4Family));
            ASSERT_TRUE(sockets.back().Valid()) << "socket " << i << " of " << open << " within a limit of " << limit;
        }
    }
    SocketsCleanup();
}

} // namespace
