// The module object in-process: a connection whose session cannot be
// registered does not run and leaves its sockets to the host (-1); one
// whose socket pair cannot be made leaves no socket open (0), whichever
// export took it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <thread>

#include "Pop3Handler/Pop3Handle.h"
#include "platform/Clock.h"
#include "tests/support/FailingAllocation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

using namespace testing_support;

namespace {

// The configuration is the last thing the host is asked for before the
// session is registered; the allocations that follow it are the entry's
// two (its place in the list and in the index), then the socket pair's.
int g_nSucceedAfterConfiguration = 0;

std::int32_t ConfigureThenFail(std::int32_t kind, std::int32_t reserved, void* record, std::uint64_t* size)
{
    const std::int32_t result = ScriptedHost::Get().Table()->GetConfiguration(kind, reserved, record, size);
    FailAllocations(1, g_nSucceedAfterConfiguration);
    return result;
}

struct RefusalCase {
    const char* name;
    bool twoSockets; // ZuzaMainEx with the server socket, else ZuzaMain with an address
    int succeed;     // allocations that succeed after the configuration
    std::int32_t result;
    const char* line;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, NoSocketStaysOpen)
{
    const RefusalCase& c = GetParam();
    StartSockets();
    ScriptedHost& host = ScriptedHost::Get();
    host.Reset();
    HostFunctionTable table = *host.Table();
    table.GetConfiguration = &ConfigureThenFail;
    g_nSucceedAfterConfiguration = c.succeed;

    CPop3Handle handle;
    ASSERT_EQ(0, handle.Init(&table, nullptr));
    LogCapture log;
    ASSERT_TRUE(log.Bound());

    Listener listener;
    SocketPair client = MakeSocketPair();
    SocketPair server = MakeSocketPair();
    const ProxyConnectionInfo info = MakeConnectionInfo();
    const SOCKET clientSocket = client.farEnd.Release();
    const SOCKET serverSocket = server.farEnd.Release();
    std::atomic<bool> returned{false};
    std::int32_t result = 99;
    int failed = -1;
    std::thread call([&] {
        result = c.twoSockets ? handle.MainEx(clientSocket, serverSocket, &info)
                              : handle.Main(clientSocket, listener.Address().Get(), listener.Address().length, &info);
        failed = FailedAllocations();
        FailAllocations(0);
        returned = true;
    });
    const std::uint64_t called = platform::MonotonicMs();
    while (!returned && platform::MonotonicMs() - called < 10000) platform::SleepMs(5);
    const bool inTime = returned;
    // A session that ran anyway ends when its peers go.
    if (!inTime) {
        client.nearEnd.Reset();
        server.nearEnd.Reset();
    }
    call.join();
    ASSERT_TRUE(inTime) << "the connection ran";

    EXPECT_EQ(1, failed) << "the allocation meant did not fail";
    EXPECT_EQ(c.result, result);
    if (c.result == -1) {
        // The host's still: open, untouched, and the host closes them.
        EXPECT_TRUE(StaysQuiet(client.nearEnd.Get(), 300)) << "the client socket was touched";
        platform::ScopedSocket hostsClient(clientSocket);
        platform::ScopedSocket hostsServer(c.twoSockets ? serverSocket : INVALID_SOCKET);
        if (c.twoSockets) {
            EXPECT_TRUE(StaysQuiet(server.nearEnd.Get(), 100)) << "the server socket was touched";
        }
    } else {
        EXPECT_TRUE(WaitForClose(client.nearEnd.Get(), 2000)) << "the client socket was left open";
        if (c.twoSockets) {
            EXPECT_TRUE(WaitForClose(server.nearEnd.Get(), 2000)) << "the server socket was left open";
        }
    }
    if (!c.twoSockets) {
        EXPECT_FALSE(listener.Accept(200).Valid()) << "connected the server";
    }
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_EQ(1, host.contextsCreated.load());
    EXPECT_EQ(1, host.contextsReleased.load());

    const std::uint64_t start = platform::MonotonicMs();
    EXPECT_EQ(0, handle.DisconnectAllSessions());
    EXPECT_LT(platform::MonotonicMs() - start, 1000u) << "the session stayed registered";
    EXPECT_EQ(0, handle.Exit());
}

const char kNotRegistered[] = "!!! <VedaDiz3> ZuzaMain(): the session could not be registered, the connection is broken.";
const char kNoPair[] = "!!! <VedaDiz3> ZuzaMain(): CProxySession::Create() failed (ret=-7)";

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest,
                         ::testing::Values(RefusalCase{"NotRegisteredMain", false, 0, -1, kNotRegistered},
                                           RefusalCase{"NotRegisteredMainEx", true, 0, -1, kNotRegistered},
                                           RefusalCase{"NotIndexedMain", false, 1, -1, kNotRegistered},
                                           RefusalCase{"NotIndexedMainEx", true, 1, -1, kNotRegistered},
                                           RefusalCase{"NoSocketPairMain", false, 2, 0, kNoPair},
                                           RefusalCase{"NoSocketPairMainEx", true, 2, 0, kNoPair}),
                         [](const ::testing::TestParamInfo<RefusalCase>& c) { return std::string(c.param.name); });

} // namespace
