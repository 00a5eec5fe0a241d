// The session's copy of the host's connection record: whatever the host
// filled, the record handed back is the one given, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/ConnectionRecord.h"
#include "tests/support/FailingAllocation.h"
#include "tests/support/ScriptedHost.h"

using namespace testing_support;

namespace {

struct RecordCase {
    const char* name;
    // Bytes set in an otherwise zero record.
    std::vector<std::pair<std::size_t, unsigned char>> bytes;
    bool full; // every byte set (the tests' patterned record)
    std::size_t tailBytes;
};

ProxyConnectionInfo Make(const RecordCase& c)
{
    ProxyConnectionInfo info = c.full ? MakeConnectionInfo(0x5EED0002u) : ProxyConnectionInfo{};
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&info);
    for (const auto& b : c.bytes) bytes[b.first] = b.second;
    return info;
}

const RecordCase kCases[] = {
    {"AllZero", {}, false, 0},
    {"FirstByteOnly", {{0, 'd'}}, false, 0},
    {"CookieOnly", {{164, 0x01}, {167, 0x80}}, false, 0},
    {"FirstByteBehindTheCookie", {{168, 0x01}}, false, 1},
    {"LastByteOnly", {{823, 0xFF}}, false, 656},
    {"GapsInTheTail", {{3, 0x33}, {400, 0x40}, {401, 0}, {402, 0x42}}, false, 235},
    {"EveryByte", {}, true, 656},
};

class ConnectionRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ConnectionRecordTest, GivesBackTheRecordItWasGiven)
{
    const RecordCase& c = GetParam();
    const ProxyConnectionInfo given = Make(c);
    CConnectionRecord record;
    ASSERT_TRUE(record.Keep(given));
    EXPECT_EQ(c.tailBytes, record.TailBytes());
    EXPECT_EQ(given.remoteSocketCookie, record.Cookie());

    ProxyConnectionInfo back;
    std::memset(&back, 0xEE, sizeof(back));
    record.CopyTo(&back);
    EXPECT_EQ(0, std::memcmp(&given, &back, sizeof(back)));
}

// A copy: what the host does to its record afterwards does not reach it,
// and keeping another record leaves nothing of the one before.
TEST_P(ConnectionRecordTest, IsACopyReplacedWhole)
{
    const RecordCase& c = GetParam();
    ProxyConnectionInfo hosts;
    std::memset(&hosts, 0xA5, sizeof(hosts));
    CConnectionRecord record;
    ASSERT_TRUE(record.Keep(hosts));

    hosts = Make(c);
    const ProxyConnectionInfo given = hosts;
    ASSERT_TRUE(record.Keep(hosts));
    std::memset(&hosts, 0x5A, sizeof(hosts));

    ProxyConnectionInfo back;
    record.CopyTo(&back);
    EXPECT_EQ(0, std::memcmp(&given, &back, sizeof(back)));
    EXPECT_EQ(given.remoteSocketCookie, record.Cookie());
}

INSTANTIATE_TEST_SUITE_P(Records, ConnectionRecordTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecordCase>& row) { return std::string(row.param.name); });

// dodarar's record: its name at the start and the cookie; nothing of it
// needs the heap.
TEST(ConnectionRecord, AHostThatFillsOnlyTheHeadCostsNoTail)
{
    ProxyConnectionInfo info = {};
    std::snprintf(reinterpret_cast<char*>(info.hostData), sizeof(info.hostData), "dodarar connection %d", 4711);
    info.remoteSocketCookie = 4711;
    CConnectionRecord record;
    ASSERT_TRUE(record.Keep(info));
    EXPECT_EQ(0u, record.TailBytes());
    EXPECT_EQ(4711u, record.Cookie());
    EXPECT_LT(sizeof(CConnectionRecord), sizeof(ProxyConnectionInfo) / 4);
}

TEST(ConnectionRecord, NoMemoryForTheTailKeepsNothing)
{
    const ProxyConnectionInfo full = MakeConnectionInfo(0x0BADF00Du);
    CConnectionRecord record;
    FailAllocations(1);
    EXPECT_FALSE(record.Keep(full));
    EXPECT_EQ(1, FailedAllocations());
    FailAllocations(0);
    ProxyConnectionInfo back;
    std::memset(&back, 0xEE, sizeof(back));
    record.CopyTo(&back);
    const ProxyConnectionInfo zero = {};
    EXPECT_EQ(0, std::memcmp(&zero, &back, sizeof(back)));
    EXPECT_EQ(0u, record.Cookie());
}

} // namespace
