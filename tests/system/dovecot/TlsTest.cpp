// dodarar in front of a Dovecot that speaks TLS (POP3S on its own port, STLS
// on the plain one), with the fixture's own CA: the client speaks plain POP3
// to dodarar and gets exactly what a plain client of the same server gets;
// a server dodarar cannot trust is refused with a reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Threads.h"
#include "platform/Tls.h"
#include "tests/support/InProcessDodarar.h"
#include "tests/support/Loopback.h"
#include "tests/system/dovecot/Pop3Conversation.h"

namespace {

using namespace dovecot_testing;
using testing_support::ConnectTo;
using testing_support::InProcessHost;
using testing_support::LoopbackAddress;

const ServerInfo& Server()
{
    static const ServerInfo info = ReadServerInfo(VEDA_DOVECOT_SERVER_FILE);
    return info;
}

const char kKeepAliveLine[] = "Comments:  \r\n";

// Part of the antivirus test file, which some messages of the mailbox carry as it stands.
const char kSignatureMiddle[] = "STANDARD-ANTIVIRUS";

// The fixture's files as this program sees them (under Wine: drive Z:).
std::string FixturePath(const std::string& path)
{
    return std::string(VEDA_FIXTURE_PATH_PREFIX) + path;
}

class DodararOverTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ServerInfo& server = Server();
        ASSERT_TRUE(server.found) << "no " << VEDA_DOVECOT_SERVER_FILE
                                  << ": run these tests through ctest, whose dovecot_tls_server fixture starts the server";
        if (!server.unavailable.empty()) GTEST_SKIP() << "no POP3 server for this test: " << server.unavailable;
        if (!platform::TlsAvailable()) GTEST_SKIP() << "this build has no TLS";
        ASSERT_GT(server.tlsPort, 0) << "the fixture runs without TLS";
        testing_support::StartSockets();
    }
};

// Every answer of a session, the commands pipelined in one write so that both
// directions of the bridge carry bytes at once.
std::vector<std::string> Answers(Pop3Conversation* client, const std::vector<std::string>& commands,
                                 std::string* login)
{
    std::vector<std::string> answers;
    EXPECT_TRUE(client->Login(Server(), login)) << *login;
    std::string all;
    for (const std::string& command : commands) all += command + "\r\n";
    EXPECT_TRUE(client->Send(all));
    for (const std::string& command : commands) {
        // Keep-alive lines come ahead of a held message when the machine is
        // slow; they are the module's, not the bridge's.
        std::string answer = client->Answer(command);
        const std::size_t body = answer.find("\r\n") + 2;
        std::size_t end = body;
        while (answer.compare(end, std::strlen(kKeepAliveLine), kKeepAliveLine) == 0) end += std::strlen(kKeepAliveLine);
        answers.push_back(answer.erase(body, end - body));
    }
    return answers;
}

std::vector<std::string> SessionCommands()
{
    std::vector<std::string> commands = {"STAT", "LIST", "UIDL", "TOP 1 0", "NOOP", "RETR 999"};
    std::string login;
    Pop3Conversation direct(ConnectTo(LoopbackAddress(Server().port)));
    EXPECT_TRUE(direct.Login(Server(), &login)) << login;
    const std::string stat = direct.Ask("STAT");
    const int count = std::atoi(stat.c_str() + 4);
    EXPECT_GT(count, 1) << stat;
    for (int i = 1; i <= count; ++i) commands.push_back("RETR " + std::to_string(i));
    commands.push_back("QUIT");
    return commands;
}

TEST_F(DodararOverTls, ClientGetsWhatAPlainClientOfTheServerGets)
{
    struct Case {
        const char* name;
        host::ServerTlsMode mode;
        bool tlsPort; // POP3S's port, else the plain one
        const char* serverName; // empty: the address, 127.0.0.1, which the certificate names too
    };
    const Case cases[] = {
        {"POP3S to the address", host::ServerTlsMode::Implicit, true, ""},
        {"POP3S checked for localhost", host::ServerTlsMode::Implicit, true, "localhost"},
        {"STLS on the plain port", host::ServerTlsMode::StartTls, false, "localhost"},
    };
    const std::vector<std::string> commands = SessionCommands();
    std::string directLogin;
    std::vector<std::string> expected;
    {
        Pop3Conversation direct(ConnectTo(LoopbackAddress(Server().port)));
        expected = Answers(&direct, commands, &directLogin);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessHost dodarar(c.tlsPort ? Server().tlsPort : Server().port, {}, [&c](host::ProgramOptions& options) {
            options.serverTls.mode = c.mode;
            options.serverTls.caFile = FixturePath(Server().ca);
            options.serverTls.serverName = c.serverName;
        });
        ASSERT_TRUE(dodarar.started);
        std::string login;
        std::vector<std::string> got;
        {
            Pop3Conversation client(ConnectTo(LoopbackAddress(dodarar.Port())));
            got = Answers(&client, commands, &login);
            EXPECT_TRUE(client.ClosedByPeer()) << "after QUIT: " << client.Unread();
        }
        // The greeting too: after STLS the module still sees the server's first line.
        EXPECT_EQ(directLogin, login);
        ASSERT_EQ(expected.size(), got.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (expected[i].find(kSignatureMiddle) != std::string::npos && commands[i].compare(0, 4, "RETR") == 0) {
                // The built-in scanner found the test file: the notice comes instead.
                EXPECT_EQ(std::string::npos, got[i].find(kSignatureMiddle)) << commands[i];
                EXPECT_NE(std::string::npos, got[i].find("[removed] ")) << commands[i];
                continue;
            }
            EXPECT_EQ(expected[i].size(), got[i].size()) << commands[i];
            EXPECT_TRUE(expected[i] == got[i]) << commands[i] << ": the answers differ";
        }
        EXPECT_EQ(0, dodarar.Stop());
        const std::string name = c.serverName[0] ? c.serverName : "127.0.0.1";
        EXPECT_TRUE(dodarar.lines.Contains("certificate valid for " + name)) << dodarar.lines.All();
        EXPECT_EQ(commands.size() - 6, static_cast<std::size_t>(dodarar.program->MessagesScanned()))
            << "every RETR and the TOP scanned";
        EXPECT_EQ(0, dodarar.program->ConnectionsRefused()) << dodarar.lines.All();
    }
}

TEST_F(DodararOverTls, RefusesTheClientWithTheReasonWhenTheServerCannotBeTrusted)
{
    struct Case {
        const char* name;
        host::ServerTlsMode mode;
        bool tlsPort;
        bool withCa;
        const char* serverName;
        const char* reason; // in the client's -ERR line and in dodarar's line
    };
    const Case cases[] = {
        {"a CA the system does not know", host::ServerTlsMode::Implicit, true, false, "",
         "the server's certificate is not trusted"},
        {"STLS, a CA the system does not know", host::ServerTlsMode::StartTls, false, false, "localhost",
         "the server's certificate is not trusted"},
        {"a name the certificate does not carry", host::ServerTlsMode::Implicit, true, true, "wrong.example",
         "the server's certificate is not for wrong.example"},
        {"an address the certificate does not carry", host::ServerTlsMode::Implicit, true, true, "127.0.0.2",
         "the server's certificate is not for 127.0.0.2"},
        {"TLS asked of a plain port", host::ServerTlsMode::Implicit, false, true, "localhost", "the handshake failed"},
        {"STLS asked of the POP3S port", host::ServerTlsMode::StartTls, true, true, "localhost",
         "the server did not answer in time before TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessHost dodarar(c.tlsPort ? Server().tlsPort : Server().port, {}, [&c](host::ProgramOptions& options) {
            options.serverTls.mode = c.mode;
            if (c.withCa) options.serverTls.caFile = FixturePath(Server().ca);
            options.serverTls.serverName = c.serverName;
            options.tlsTimings.handshakeMs = 2000; // the POP3S port waits for a handshake that never comes
        });
        ASSERT_TRUE(dodarar.started);
        Pop3Conversation client(ConnectTo(LoopbackAddress(dodarar.Port())));
        const std::string line = client.Line();
        EXPECT_EQ(0u, line.find("-ERR dodarar: ")) << line;
        EXPECT_NE(std::string::npos, line.find(c.reason)) << line;
        EXPECT_TRUE(client.ClosedByPeer()) << client.Unread();
        EXPECT_EQ(0, dodarar.Stop());
        const std::string said = dodarar.lines.LineWith("refused: TLS with 127.0.0.1:");
        EXPECT_NE(std::string::npos, said.find(std::string("failed: ") + c.reason)) << dodarar.lines.All();
        EXPECT_EQ(1, dodarar.program->ConnectionsRefused());
        EXPECT_EQ(0, dodarar.program->MessagesScanned());
    }
}

// STLS asked of the POP3S port: the server waits for a handshake, dodarar
// for a greeting. A stop ends that wait at once, not at its deadline.
TEST_F(DodararOverTls, AStopEndsATlsSetUpThatWaits)
{
    InProcessHost dodarar(Server().tlsPort, {}, [](host::ProgramOptions& options) {
        options.serverTls.mode = host::ServerTlsMode::StartTls;
        options.serverTls.caFile = FixturePath(Server().ca);
        options.serverTls.serverName = "localhost";
        options.tlsTimings.handshakeMs = 600000;
    });
    ASSERT_TRUE(dodarar.started);
    Pop3Conversation client(ConnectTo(LoopbackAddress(dodarar.Port())));
    const std::uint64_t until = platform::MonotonicMs() + 30000;
    while (dodarar.program->ConnectionsRunning() == 0 && platform::MonotonicMs() < until) platform::SleepMs(10);
    ASSERT_EQ(1, dodarar.program->ConnectionsRunning());
    const std::uint64_t stopping = platform::MonotonicMs();
    EXPECT_EQ(0, dodarar.Stop()) << "the stop waited for the set-up";
    // Far below the set-up's ten minutes, with room for a slow machine.
    EXPECT_LT(platform::MonotonicMs() - stopping, 30000u);
    EXPECT_EQ("-ERR dodarar: stopping\r\n", client.Line());
    EXPECT_TRUE(dodarar.lines.Contains("failed: stopping")) << dodarar.lines.All();
}

TEST_F(DodararOverTls, StartFailsOnACaFileItCannotRead)
{
    for (const std::string& file : {FixturePath(Server().messages) + "/missing.pem",
                                    FixturePath(Server().messages) + "/01.eml"}) {
        SCOPED_TRACE(file);
        host::ProgramOptions options;
        options.listenHost = "127.0.0.1";
        options.listenPort = 0;
        options.serverHost = "127.0.0.1";
        options.serverPort = Server().tlsPort;
        options.serverTls.mode = host::ServerTlsMode::Implicit;
        options.serverTls.caFile = file;
        testing_support::CapturedLines lines;
        host::HostProgram program(options, lines.Sink());
        std::string error;
        EXPECT_FALSE(program.Start(&error));
        EXPECT_EQ(0u, error.find("cannot read the CA certificates in " + file)) << error;
    }
}

} // namespace
