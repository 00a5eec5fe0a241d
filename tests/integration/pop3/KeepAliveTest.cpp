// Keep-alive while a message is held: lines to the client, NOOPs to the
// server whose answers never reach the client. Short intervals, generous
// bounds.
#include "tests/integration/pop3/Pop3Fixture.h"

namespace pop3_testing {
namespace {

// The octet count is part of the fixed status text; the tests compare it byte for byte and never
// compute it from the body.
const std::string kStatus = "+OK 27 octets\r\n";
// The body keeps its doubled leading dots, because the client is expected to receive it still
// stuffed, exactly as the server sent it.
const std::string kStuffed = "line one\r\n..dotted\r\n...x\r\n";
const std::string kEnd = ".\r\n";
const std::string kComments = "Comments:  \r\n";

enum class NoopAnswer { Prompt, Split, Late };

// Answers the NOOPs the server receives while the test waits elsewhere.
class NoopAnswerer {
public:
    NoopAnswerer(SOCKET server, NoopAnswer how, int lateMs = 0) : m_Server(server), m_How(how), m_nLateMs(lateMs)
    {
        m_Thread = std::thread([this] { Run(); });
    }
    // A failed ASSERT returns from the test early, and destroying a std::thread that is still
    // joinable would terminate the process.
    ~NoopAnswerer() { Stop(); }
    // Can be called repeatedly, since the second call finds nothing to join. It may block until an
    // answer in progress, including its sleeps, is finished.
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable()) m_Thread.join();
    }
    int Noops() const { return m_nNoops; }
    // The string has no lock, so read it only after Stop() has joined the thread.
    std::string Other() const { return m_Other; }

private:
    void Run()
    {
        std::string pending;
        while (!m_bStop) {
            // A short wait for a single byte lets the loop look at m_bStop again when nothing
            // arrives.
            std::string got = ReadExactly(m_Server, 1, 20);
            if (got.empty()) continue;
            pending += got;
            // Commands are judged in groups of six bytes, the length of NOOP with its line end.
            // Another six-byte command such as STAT would land in m_Other.
            if (pending.size() < 6) continue;
            if (pending == "NOOP\r\n") {
                ++m_nNoops;
                Answer();
            } else {
                m_Other += pending;
            }
            pending.clear();
        }
    }
    void Answer()
    {
        switch (m_How) {
        case NoopAnswer::Prompt:
            SendAll(m_Server, "+OK\r\n");
            break;
        // Cuts the reply inside the status word and again between CR and LF, so the reader has to
        // join three pieces over about 60 ms.
        case NoopAnswer::Split:
            SendAll(m_Server, "+O");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            SendAll(m_Server, "K\r");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            SendAll(m_Server, "\n");
            break;
        case NoopAnswer::Late:
            std::this_thread::sleep_for(std::chrono::milliseconds(m_nLateMs));
            SendAll(m_Server, "+OK late\r\n");
            break;
        }
    }

    SOCKET m_Server;
    NoopAnswer m_How;
    int m_nLateMs;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nNoops{0};
    std::string m_Other;
    // Started in the constructor body, after every member that Run() uses has been initialised.
    std::thread m_Thread;
};

// Splits what the client got after the status line into keep-alive lines
// and the rest.
int CountLeadingComments(std::string& text)
{
    int count = 0;
    while (text.compare(0, kComments.size(), kComments) == 0) {
        text.erase(0, kComments.size());
        ++count;
    }
    return count;
}

TEST_F(Pop3Test, SlowScanKeepsBothPeersAwake)
{
    // A 650 ms scan at this interval leaves room for about six keep-alives; the bounds of 2 and 14
    // allow for slow or uneven scheduling.
    host.configuration.IntervalLength = 100;
    onScan = [](ScanRequest*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(650));
        return 0;
    };
    Connect();
    ClientSends("RETR 1\r\n");
    // Takes the eight bytes of RETR off the socket before the answerer starts, or they would be
    // counted as foreign input.
    ServerReads(8);
    NoopAnswerer answerer(serverSide.Get(), NoopAnswer::Prompt);
    ASSERT_TRUE(SendAll(serverSide.Get(), kStatus + kStuffed + kEnd));

    // Reads up to the known ending because the number of keep-alive lines, and so the total
    // length, varies.
    std::string got = ClientReadsThrough(kStuffed + kEnd);
    ASSERT_EQ(kStatus, got.substr(0, kStatus.size()));
    got.erase(0, kStatus.size());
    const int comments = CountLeadingComments(got);
    EXPECT_EQ(kStuffed + kEnd, got);
    EXPECT_GE(comments, 2);
    EXPECT_LE(comments, 14);
    answerer.Stop();
    EXPECT_GE(answerer.Noops(), 2);
    EXPECT_LE(answerer.Noops(), 14);
    EXPECT_EQ("", answerer.Other());

    // No NOOP answer is left to surface later.
    ClientSends("STAT\r\n");
    EXPECT_EQ("STAT\r\n", ServerReads(6));
    ASSERT_TRUE(SendAll(serverSide.Get(), "+OK 1 27\r\n"));
    EXPECT_EQ("+OK 1 27\r\n", ClientReads(10));
    EXPECT_TRUE(StaysQuiet(client.Get(), 200));
}

class NoopAnswerShapes : public Pop3Test, public ::testing::WithParamInterface<NoopAnswer> {};

TEST_P(NoopAnswerShapes, AnswersArrivingLateOrSplitNeverReachTheClient)
{
    host.configuration.IntervalLength = 100;
    onScan = [](ScanRequest*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 0;
    };
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    // The 250 ms delay matters only for Late. It spans more than two intervals, so a reply can
    // still be outstanding when the 500 ms scan ends.
    NoopAnswerer answerer(serverSide.Get(), GetParam(), 250);
    ASSERT_TRUE(SendAll(serverSide.Get(), kStatus + kStuffed + kEnd));
    std::string got = ClientReadsThrough(kStuffed + kEnd);
    got.erase(0, kStatus.size());
    CountLeadingComments(got);
    EXPECT_EQ(kStuffed + kEnd, got);
    // Let every late answer arrive before the next real one.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Must come before LIST is sent, or the answerer could take those six bytes.
    answerer.Stop();
    EXPECT_GE(answerer.Noops(), 1);

    ClientSends("LIST\r\n");
    EXPECT_EQ("LIST\r\n", ServerReads(6));
    const std::string list = "+OK\r\n1 27\r\n.\r\n";
    ASSERT_TRUE(SendAll(serverSide.Get(), list));
    // A leaked "+OK\r\n" would shift the 14 bytes read here to "+OK\r\n+OK\r\n1 27" and fail the
    // comparison.
    EXPECT_EQ(list, ClientReads(list.size()));
    EXPECT_TRUE(StaysQuiet(client.Get(), 200));
}

INSTANTIATE_TEST_SUITE_P(Shapes, NoopAnswerShapes,
                         ::testing::Values(NoopAnswer::Prompt, NoopAnswer::Split, NoopAnswer::Late),
                         [](const ::testing::TestParamInfo<NoopAnswer>& p) {
                             // The returned text becomes part of the test name, where googletest
                             // accepts no spaces or punctuation.
                             return std::string(p.param == NoopAnswer::Prompt  ? "Prompt"
                                                : p.param == NoopAnswer::Split ? "Split"
                                                                               : "Late");
                         });

TEST_F(Pop3Test, IntervalZeroMeansNoKeepAliveAtAll)
{
    host.configuration.IntervalLength = 0;
    onScan = [](ScanRequest*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    };
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus + kStuffed + kEnd});
    // The exact length leaves no room for a keep-alive line, which would displace the end of the
    // message.
    EXPECT_EQ(kStatus + kStuffed + kEnd, ClientReads(kStatus.size() + kStuffed.size() + kEnd.size()));
    // No answerer runs here, so a NOOP sent during the scan would still be waiting unread in this
    // socket.
    EXPECT_TRUE(StaysQuiet(serverSide.Get(), 200)) << "a NOOP went out";
    EXPECT_TRUE(StaysQuiet(client.Get(), 50));
}

TEST_F(Pop3Test, NoNoopWhileOtherCommandsAreDue)
{
    host.configuration.IntervalLength = 50;
    onScan = [](ScanRequest*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    };
    Connect();
    ClientSends("RETR 1\r\nRETR 2\r\n");
    ServerReads(16);
    NoopAnswerer answerer(serverSide.Get(), NoopAnswer::Prompt);
    // The second answer is still in the server's socket while the first
    // message is scanned: a NOOP exchange then would swallow it.
    ASSERT_TRUE(SendAll(serverSide.Get(), kStatus + kStuffed + kEnd));
    // Places the second answer inside the first 300 ms scan, after about two intervals have
    // already passed with RETR 2 unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_TRUE(SendAll(serverSide.Get(), kStatus + kStuffed + kEnd));

    std::string got = ClientReadsThrough(kStuffed + kEnd);
    got.erase(0, kStatus.size());
    CountLeadingComments(got);
    EXPECT_EQ(kStuffed + kEnd, got);
    got = ClientReadsThrough(kStuffed + kEnd);
    // If a NOOP exchange had consumed part of the second answer, its status line would be missing
    // or damaged here.
    ASSERT_EQ(kStatus, got.substr(0, kStatus.size()));
    got.erase(0, kStatus.size());
    CountLeadingComments(got);
    EXPECT_EQ(kStuffed + kEnd, got);
    answerer.Stop();
    EXPECT_EQ("", answerer.Other());
    EXPECT_EQ(2u, Scans().size());
}

} // namespace
} // namespace pop3_testing
