/*
 * Queries the system version through a plain and an extended structure and expects both to report
 * the same numbers. The caller has to set the size field first, since that is how the function
 * tells the two structures apart.
 */
#include "platform/OsVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(OsVersion, BasicAndExtendedInformation)
{
    platform::OsVersionInfo basic{};
    basic.size = sizeof(basic);
    ASSERT_TRUE(platform::GetOsVersion(&basic));
    platform::OsVersionInfoEx extended{};
    extended.size = sizeof(extended);
    ASSERT_TRUE(platform::GetOsVersion(&extended));
    EXPECT_EQ(extended.majorVersion, basic.majorVersion);
    EXPECT_EQ(extended.minorVersion, basic.minorVersion);
    EXPECT_EQ(extended.platformId, basic.platformId);
    EXPECT_GT(basic.majorVersion, 0u);
    // Either the NT family or no Windows family at all.
    EXPECT_TRUE(basic.platformId == platform::kPlatformWin32Nt || basic.platformId == platform::kPlatformPosix)
        << basic.platformId;
    if (basic.platformId == platform::kPlatformWin32Nt) {
        EXPECT_GE(basic.majorVersion, 5u);
    }
}

TEST(OsVersion, TheSizeFieldMustMatch)
{
    platform::OsVersionInfoEx info{};
    info.size = 100;
    EXPECT_FALSE(platform::GetOsVersion(&info));
    // Value initialization leaves size at 0, so a caller that forgets to set it is refused too.
    platform::OsVersionInfo basic{};
    EXPECT_FALSE(platform::GetOsVersion(&basic));
}

} // namespace
