// The POP3 session fed straight through its seam, without sockets: when a
// QUIT waits, and when the client is not read.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Pop3Handler/Pop3Session.h"
#include "lib/ProxySockets.h"

namespace {

class Session : public CPop3Session {
public:
    using CPop3Session::ProcessClientData;
    using CPop3Session::ProcessServerData;
    using CPop3Session::QuitWaiting;
    void Client(const std::string& bytes) { ProcessClientData(bytes.data(), static_cast<int>(bytes.size())); }
    void Server(const std::string& bytes) { ProcessServerData(bytes.data(), static_cast<int>(bytes.size())); }
    void Pass()
    {
        int waitMs = CProxySockets::kSelectTimeoutMs;
        OnPass(&waitMs);
    }

    std::string toClient;
    std::string toServer;

protected:
    bool SendToClient(const char* data, int length) override
    {
        toClient.append(data, static_cast<std::size_t>(length));
        return true;
    }
    bool SendToServer(const char* data, int length) override
    {
        toServer.append(data, static_cast<std::size_t>(length));
        return true;
    }
};

struct QuitCase {
    const char* name;
    std::vector<std::string> pieces; // what the client writes, behind the retrieval
    std::string waits;               // what the server gets only once the retrieval is answered
};

void PrintTo(const QuitCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuitGateTest : public ::testing::TestWithParam<QuitCase> {};

// The server answers the retrieval negatively: no message is outstanding
// any more, and what waited goes on. A TOP holds a QUIT as a RETR does.
TEST_P(QuitGateTest, WaitsWhileARetrievalIsOutstanding)
{
    const QuitCase& c = GetParam();
    for (const std::string retrieval : {"RETR 1\r\n", "TOP 1 0\r\n"}) {
        SCOPED_TRACE(retrieval);
        Session session;
        session.Server("+OK ready\r\n");
        session.Client(retrieval);
        std::string all = retrieval;
        for (const std::string& piece : c.pieces) {
            session.Client(piece);
            session.Pass();
            all += piece;
        }
        const std::string before = all.substr(0, all.size() - c.waits.size());
        EXPECT_EQ(before, session.toServer);
        EXPECT_EQ(!c.waits.empty(), session.HoldsBytesFor(CProxySockets::REMOTE));
        session.Server("-ERR no such message\r\n");
        session.Pass();
        EXPECT_EQ(all, session.toServer);
        EXPECT_FALSE(session.QuitWaiting());
        EXPECT_EQ(CPop3Session::STATE_PASS, session.GetState());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, QuitGateTest,
    ::testing::Values(QuitCase{"Quit", {"QUIT\r\n"}, "QUIT\r\n"},
                      QuitCase{"QuitAndWhatFollows", {"QUIT\r\nSTAT\r\n"}, "QUIT\r\nSTAT\r\n"},
                      QuitCase{"BehindOtherCommands", {"DELE 1\r\nQUIT\r\n"}, "QUIT\r\n"},
                      QuitCase{"CutInItsKeyword", {"DELE 1\r\nQU", "IT\r\n"}, "QUIT\r\n"},
                      QuitCase{"CutAfterEachByte", {"Q", "u", "I", "t", "\r", "\n"}, "QuIt\r\n"},
                      QuitCase{"LowerCaseBareLf", {"quit\n"}, "quit\n"},
                      QuitCase{"LeadingBlanksAsALenientServerTakesThem", {"  QUIT\r\n"}, "  QUIT\r\n"},
                      QuitCase{"WithAnArgument", {"QUIT now\r\n"}, "QUIT now\r\n"},
                      QuitCase{"LongerKeywordGoesAtOnce", {"QUITE\r\n"}, ""},
                      QuitCase{"OtherCommandsGoAtOnce", {"DELE 1\r\nNOOP\r\n"}, ""},
                      QuitCase{"QuitInsideALineGoesAtOnce", {"NOOP QUIT\r\n"}, ""}),
    [](const ::testing::TestParamInfo<QuitCase>& c) { return std::string(c.param.name); });

TEST(QuitGate, GoesAtOnceWhenNothingIsOutstanding)
{
    Session session;
    session.Server("+OK ready\r\n");
    session.Client("STAT\r\nQUIT\r\n");
    EXPECT_EQ("STAT\r\nQUIT\r\n", session.toServer);
    EXPECT_FALSE(session.QuitWaiting());
}

// Past the bound of answers owed the client is not read; an answer that
// comes makes room again.
TEST(OwedAnswers, PastTheBoundTheClientIsNotRead)
{
    Session session;
    const std::uint32_t bound = RelayDeadlines().maxOwedAnswers;
    // The greeting is owed from the start.
    std::string lines;
    for (std::uint32_t i = 1; i < bound - 1; ++i) lines += "NOOP\r\n";
    session.Client(lines);
    EXPECT_TRUE(session.WantsToRead(CProxySockets::LOCAL));
    session.Client("NOOP\r\n");
    EXPECT_FALSE(session.WantsToRead(CProxySockets::LOCAL));
    session.Server("+OK ready\r\n");
    EXPECT_TRUE(session.WantsToRead(CProxySockets::LOCAL));
    EXPECT_TRUE(session.WantsToRead(CProxySockets::REMOTE));
}

TEST(Deadlines, TheEnvironmentShortensThem)
{
    const RelayDeadlines d = RelayDeadlines::Parse("stall=250,connect=40,owed=7,noop=9,bogus=1,stall=x");
    EXPECT_EQ(250u, d.peerStallMs);
    EXPECT_EQ(40u, d.connectMs);
    EXPECT_EQ(7u, d.maxOwedAnswers);
    EXPECT_EQ(9u, d.noopAnswerGraceMs);
    const RelayDeadlines defaults = RelayDeadlines::Parse("connect=0,stall=,=5,owed=99999999999");
    EXPECT_EQ(60000u, defaults.peerStallMs);
    EXPECT_EQ(20000u, defaults.connectMs);
    EXPECT_EQ(10000u, defaults.maxOwedAnswers);
}

} // namespace
