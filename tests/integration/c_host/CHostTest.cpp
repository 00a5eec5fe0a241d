// The module driven by the host in CHost.c, which knows nothing but
// lib/HostInterface.h: one POP3 connection on loopback, as a host relays it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "lib/HostInterface.h"
#include "platform/Files.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedHost.h"

extern "C" {
HostFunctionTable* c_host_table(void);
void c_host_reset(const char* tempDirectory, std::int32_t scanAnswer, int refuseContext);
int c_host_calls(const char* entry);
std::int32_t c_host_last_error(void);
std::uint32_t c_host_notice_cookie(void);
void c_host_scan_request(std::int32_t* version, std::int32_t* reserved, std::int32_t* infoSize, std::uint32_t* cookie,
                         int* ownContext);
const char* c_host_scanned_path(void);
const char* c_host_held(std::size_t* length);
}

using namespace testing_support;

namespace {

constexpr std::uint32_t kCookie = 0x5EED0C01u;

// The message as the server sends it, stuffed, and as it is held, unstuffed.
const std::string kHeldMessage = "From: someone@example.net\r\n"
                                 "Subject: through a host in C\r\n"
                                 "\r\n"
                                 ".a line that begins with a dot\r\n"
                                 "the last line\r\n";
const std::string kSentMessage = "From: someone@example.net\r\n"
                                 "Subject: through a host in C\r\n"
                                 "\r\n"
                                 "..a line that begins with a dot\r\n"
                                 "the last line\r\n";

// One ZuzaMain on a host thread of its own; the client's end stays here.
class Connection {
public:
    explicit Connection(const platform::SocketAddress& server) : m_Info(MakeConnectionInfo(kCookie))
    {
        SocketPair pair = MakeSocketPair();
        m_Client = std::move(pair.nearEnd);
        const SOCKET moduleEnd = pair.farEnd.Release();
        m_Thread = std::thread(
            [this, moduleEnd, server] { m_nResult = Module::Get().Main(moduleEnd, server.Get(), server.length, &m_Info); });
    }
    // A test that failed half-way still ends the call: the client goes.
    ~Connection()
    {
        m_Client.Reset();
        Join();
    }
    SOCKET Client() const { return m_Client.Get(); }
    int Join()
    {
        if (m_Thread.joinable()) m_Thread.join();
        return m_nResult;
    }

private:
    ProxyConnectionInfo m_Info;
    platform::ScopedSocket m_Client;
    std::thread m_Thread;
    int m_nResult = -99;
};

void StartHost(std::int32_t scanAnswer, bool refuseContext)
{
    StartSockets();
    char temp[260] = {};
    ASSERT_TRUE(platform::SystemTempDirectory(temp, sizeof(temp)));
    c_host_reset(temp, scanAnswer, refuseContext ? 1 : 0);
    ASSERT_EQ(0, Module::Get().Init(c_host_table(), nullptr));
}

// Greeting, RETR 1 and QUIT; the client must get every byte the server
// sent, in order, and see the end. The result of ZuzaMain.
int RelayOneRetrieval()
{
    Listener server;
    Connection connection(server.Address());
    platform::ScopedSocket serverSide = server.Accept();
    EXPECT_TRUE(serverSide.Valid());
    if (!serverSide.Valid()) return -98;

    const std::string greeting = "+OK a server behind a host in C\r\n";
    EXPECT_TRUE(SendAll(serverSide.Get(), greeting));
    EXPECT_EQ(greeting, ReadExactly(connection.Client(), greeting.size()));

    EXPECT_TRUE(SendAll(connection.Client(), "RETR 1\r\n"));
    EXPECT_EQ("RETR 1\r\n", ReadExactly(serverSide.Get(), 8));
    const std::string answer = "+OK " + std::to_string(kHeldMessage.size()) + " octets\r\n" + kSentMessage + ".\r\n";
    EXPECT_TRUE(SendAll(serverSide.Get(), answer));
    EXPECT_EQ(answer, ReadExactly(connection.Client(), answer.size()));

    EXPECT_TRUE(SendAll(connection.Client(), "QUIT\r\n"));
    EXPECT_EQ("QUIT\r\n", ReadExactly(serverSide.Get(), 6));
    EXPECT_TRUE(SendAll(serverSide.Get(), "+OK bye\r\n"));
    serverSide.Reset();
    bool closed = false;
    EXPECT_EQ("+OK bye\r\n", ReadUntilClosed(connection.Client(), 10000, &closed));
    EXPECT_TRUE(closed);
    return connection.Join();
}

// A clean answer and one without a verdict both let the message through:
// the first after the scan, the second unscanned.
class CHostScan : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(CHostScan, RelaysOneRetrievalByteExactAndScansItOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(GetParam(), false));
    EXPECT_EQ(0, RelayOneRetrieval());

    EXPECT_EQ(1, c_host_calls("CreateScanContext"));
    EXPECT_EQ(1, c_host_calls("GetConfiguration"));
    EXPECT_EQ(1, c_host_calls("NotifyRemoteSocket"));
    EXPECT_EQ(kCookie, c_host_notice_cookie());
    EXPECT_EQ(1, c_host_calls("GetTempDirectory"));
    EXPECT_EQ(1, c_host_calls("Scan"));
    EXPECT_EQ(1, c_host_calls("ReleaseScanContext"));
    EXPECT_EQ(0, c_host_calls("ReportError")) << "last code " << c_host_last_error();

    std::int32_t version = 0, reserved = 0, infoSize = 0;
    std::uint32_t cookie = 0;
    int ownContext = 0;
    c_host_scan_request(&version, &reserved, &infoSize, &cookie, &ownContext);
    EXPECT_EQ(1, version);
    EXPECT_EQ(0, reserved);
    EXPECT_EQ(824, infoSize);
    EXPECT_EQ(kCookie, cookie);
    EXPECT_TRUE(ownContext);
    std::size_t length = 0;
    const char* held = c_host_held(&length);
    EXPECT_EQ(kHeldMessage, std::string(held, length));
    const std::string path = c_host_scanned_path();
    EXPECT_FALSE(path.empty());
    EXPECT_FALSE(platform::PathExists(path.c_str())) << "the held file stayed: " << path;
}

INSTANTIATE_TEST_SUITE_P(Answers, CHostScan, ::testing::Values(0, RARE_SCAN_RESULT_ERROR),
                         [](const ::testing::TestParamInfo<std::int32_t>& answer) {
                             return answer.param == 0 ? std::string("Clean") : std::string("NoVerdict");
                         });

// A refused scan context: the connection is relayed as it is, and nothing
// is held or scanned.
TEST(CHostPassThrough, RefusedContextRelaysUnscanned)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(0, true));
    EXPECT_EQ(0, RelayOneRetrieval());

    EXPECT_EQ(1, c_host_calls("CreateScanContext"));
    EXPECT_EQ(0, c_host_calls("GetConfiguration"));
    EXPECT_EQ(1, c_host_calls("NotifyRemoteSocket"));
    EXPECT_EQ(0, c_host_calls("GetTempDirectory"));
    EXPECT_EQ(0, c_host_calls("Scan"));
    EXPECT_EQ(0, c_host_calls("ReleaseScanContext"));
    EXPECT_EQ(0, c_host_calls("ReportError"));
}

} // namespace
