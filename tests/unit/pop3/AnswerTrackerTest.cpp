// What the session owes the client in answers, and what a status line says,
// from the bytes each peer sends, cut anywhere.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "Pop3Handler/AnswerTracker.h"

namespace {

using Kind = CAnswerTracker::Kind;
using Status = CStatusLine::Status;

// Takes the tracker by value, so emptying the queue from head to tail leaves the caller's tracker
// as it was.
std::vector<Kind> Owed(CAnswerTracker tracker)
{
    std::vector<Kind> kinds;
    for (; !tracker.Empty(); tracker.Pop()) kinds.push_back(tracker.Head());
    return kinds;
}

// The answers queued for the client's bytes, after the greeting.
std::vector<Kind> AnswersFor(const std::string& client, std::size_t cut = std::string::npos)
{
    CAnswerTracker tracker;
    tracker.Pop(); // the greeting
    // The default npos becomes the full size, so the first call gets everything and the second
    // gets 0 bytes.
    if (cut > client.size()) cut = client.size();
    tracker.FollowClient(client.data(), static_cast<int>(cut));
    tracker.FollowClient(client.data() + cut, static_cast<int>(client.size() - cut));
    return Owed(tracker);
}

// A new tracker already owes one Line for the greeting. Commands sent before it arrives queue up
// behind it, so their answers are not mistaken for the greeting.
TEST(AnswerTracker, TheGreetingIsOwedFirst)
{
    CAnswerTracker tracker;
    ASSERT_EQ(1u, tracker.Size());
    EXPECT_EQ(Kind::Line, tracker.Head());
    const std::string early = "USER a\r\nRETR 1\r\n";
    tracker.FollowClient(early.data(), static_cast<int>(early.size()));
    EXPECT_EQ((std::vector<Kind>{Kind::Line, Kind::Line, Kind::Retrieve}), Owed(tracker));
}

// The client's bytes fed whole, cut in two at every offset, and a byte at a
// time: the answers queued must be the same each way.
void ExpectAnswersWhereverCut(const std::string& client, const std::vector<Kind>& answers)
{
    for (std::size_t cut = 0; cut <= client.size(); ++cut)
        EXPECT_EQ(answers, AnswersFor(client, cut)) << "client " << ::testing::PrintToString(client) << " cut at "
                                                    << cut;
    CAnswerTracker tracker;
    tracker.Pop();
    for (char c : client) tracker.FollowClient(&c, 1);
    EXPECT_EQ(answers, Owed(tracker)) << "client " << ::testing::PrintToString(client) << " a byte at a time";
}

// Every command the session knows, with its answer after an argument and
// without one.
struct CommandRow {
    const char* keyword;
    Kind withArgument;
    Kind withoutArgument;
};

const CommandRow kCommandRows[] = {
    {"USER", Kind::Line, Kind::Line},         {"PASS", Kind::Line, Kind::Line},
    {"QUIT", Kind::Line, Kind::Line},         {"STAT", Kind::Line, Kind::Line},
    {"LIST", Kind::Line, Kind::Listing},      {"RETR", Kind::Retrieve, Kind::Retrieve},
    {"DELE", Kind::Line, Kind::Line},         {"NOOP", Kind::Line, Kind::Line},
    {"RSET", Kind::Line, Kind::Line},         {"TOP", Kind::Retrieve, Kind::Retrieve},
    {"UIDL", Kind::Line, Kind::Listing},      {"APOP", Kind::Line, Kind::Line},
    {"CAPA", Kind::Capabilities, Kind::Capabilities}, {"STLS", Kind::StartTls, Kind::StartTls},
    {"AUTH", Kind::Auth, Kind::Listing},      {"XTND", Kind::Line, Kind::Line},
};

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// In any case, behind blanks, ended by a blank, tab, CR or LF; a blank or
// tab after the keyword is no argument, nor is a CR.
TEST(AnswerTracker, ClassifiesEveryCommandWithAndWithoutArgument)
{
    for (const CommandRow& row : kCommandRows) {
        const std::string upper = row.keyword;
        const std::string lower = Lower(upper);
        const std::string mixed = lower.substr(0, 1) + upper.substr(1);
        for (const std::string& keyword : {upper, lower, mixed}) {
            for (const char* line : {" 1\r\n", " 1 2\r\n", "\t1\n", "  x \r\n", "\rx\r\n"})
                ExpectAnswersWhereverCut(keyword + line, {row.withArgument});
            for (const char* line : {"\r\n", "\n", " \r\n", " \t \r\n", "\r\r\n"})
                ExpectAnswersWhereverCut(keyword + line, {row.withoutArgument});
            for (const char* before : {" ", "\t", "  \t"}) {
                ExpectAnswersWhereverCut(before + keyword + " 1\r\n", {row.withArgument});
                ExpectAnswersWhereverCut(before + keyword + "\r\n", {row.withoutArgument});
            }
        }
        // One letter more or one less is another keyword, which gets one line.
        ExpectAnswersWhereverCut(upper + "X 1\r\n", {Kind::Line});
        ExpectAnswersWhereverCut(upper + "X\r\n", {Kind::Line});
        ExpectAnswersWhereverCut(upper.substr(0, upper.size() - 1) + " 1\r\n", {Kind::Line});
        ExpectAnswersWhereverCut(upper.substr(0, upper.size() - 1) + "\r\n", {Kind::Line});
    }
}

struct CommandCase {
    std::string client;
    std::vector<Kind> answers;
};

TEST(AnswerTracker, ClassifiesOtherLinesAndPipelinedOnesWhereverCut)
{
    const std::vector<CommandCase> cases = {
        {"RETRIEVE 1\r\n", {Kind::Line}},
        {"LISTING\r\n", {Kind::Line}},
        {"\r\n", {Kind::Line}},
        {"\n", {Kind::Line}},
        {" \t \r\n", {Kind::Line}},
        {"X\r\n", {Kind::Line}},
        {"1 RETR\r\n", {Kind::Line}},
        {"RE TR\r\n", {Kind::Line}},
        {std::string("RETR\0 1\r\n", 9), {Kind::Line}},
        {"NOOP\r\nRETR 1\r\nLIST\r\nQUIT\r\n", {Kind::Line, Kind::Retrieve, Kind::Listing, Kind::Line}},
        {"LIST 1\nLIST\nAUTH\r\nAUTH PLAIN\r\n", {Kind::Line, Kind::Listing, Kind::Listing, Kind::Auth}},
        {"RETR 1\r\nST", {Kind::Retrieve}},
        {"USER a\rb\r\n", {Kind::Line}},
    };
    for (const CommandCase& c : cases) ExpectAnswersWhereverCut(c.client, c.answers);
}

TEST(AnswerTracker, KnowsWhenAClientLineIsOpen)
{
    CAnswerTracker tracker;
    EXPECT_FALSE(tracker.ClientLineOpen());
    // Of the ten bytes, eight form the complete RETR line and ST begins the next one.
    tracker.FollowClient("RETR 1\r\nST", 10);
    EXPECT_TRUE(tracker.ClientLineOpen());
    tracker.FollowClient("AT\r\n", 4);
    EXPECT_FALSE(tracker.ClientLineOpen());
    // A CR alone opens a line: only the LF ends it.
    tracker.FollowClient("\r", 1);
    EXPECT_TRUE(tracker.ClientLineOpen());
}

TEST(AnswerTracker, AClientLineAfterAContinuationAnswersTheServer)
{
    CAnswerTracker tracker;
    tracker.Pop();
    tracker.FollowClient("AUTH PLAIN\r\n", 12);
    ASSERT_EQ(Kind::Auth, tracker.Head());
    // Takes the AUTH answer off the queue, as if the server's reply had come in, so the tracker
    // owes nothing when the continuation is announced.
    tracker.Pop();
    tracker.ExpectClientContinuation();
    // Whatever the reply looks like, it is no command.
    tracker.FollowClient("RETR\r\nRETR 1\r\n", 14);
    // The first line counts as the reply and is owed an Auth answer although it reads RETR. The
    // exception lasts for that one line: RETR 1 after it is a command again.
    EXPECT_EQ((std::vector<Kind>{Kind::Auth, Kind::Retrieve}), Owed(tracker));
}

// The module's own NOOP shares the queue with the client's commands, so its answer is told apart
// by its place and kind.
TEST(AnswerTracker, ModuleNoopsQueueInOrder)
{
    CAnswerTracker tracker;
    tracker.Pop();
    tracker.FollowClient("RETR 1\r\n", 8);
    tracker.QueueModuleNoop();
    EXPECT_EQ((std::vector<Kind>{Kind::Retrieve, Kind::ModuleNoop}), Owed(tracker));
}

// A client that pipelines far more commands than the tracker keeps in
// itself, answered while it goes on: every answer comes off in the order
// its line came, across every growth and wrap of the queue.
TEST(AnswerTracker, LongPipelinesKeepTheirOrderWhileAnswered)
{
    const std::vector<std::pair<const char*, Kind>> lines = {
        {"RETR 1\r\n", Kind::Retrieve}, {"LIST\r\n", Kind::Listing}, {"NOOP\r\n", Kind::Line}};
    for (int answeredEvery : {0, 2, 3, 7}) {
        CAnswerTracker tracker;
        tracker.Pop();
        std::vector<Kind> expected;
        std::size_t next = 0;
        std::size_t retrieves = 0;
        for (int i = 0; i < 200; ++i) {
            const auto& line = lines[static_cast<std::size_t>(i * 7 + i / 5) % lines.size()];
            tracker.FollowClient(line.first, static_cast<int>(std::strlen(line.first)));
            expected.push_back(line.second);
            if (line.second == Kind::Retrieve) ++retrieves;
            if (answeredEvery > 0 && i % answeredEvery == 0) {
                ASSERT_EQ(expected[next], tracker.Head()) << "every " << answeredEvery << ", line " << i;
                if (expected[next] == Kind::Retrieve) --retrieves;
                tracker.Pop();
                ++next;
            }
            ASSERT_EQ(expected.size() - next, tracker.Size()) << "every " << answeredEvery << ", line " << i;
            ASSERT_EQ(retrieves, tracker.RetrievesOwed()) << "every " << answeredEvery << ", line " << i;
        }
        for (; next < expected.size(); ++next) {
            ASSERT_EQ(expected[next], tracker.Head()) << "every " << answeredEvery << ", answer " << next;
            tracker.Pop();
        }
        EXPECT_TRUE(tracker.Empty()) << "every " << answeredEvery;
    }
}

struct StatusCase {
    const char* line;
    Status status;
};

// The verdict after each prefix of the line, fed in two pieces at every cut.
TEST(StatusLine, TellsWhatALineSaysAsSoonAsItsFirstBytesDo)
{
    // +OK and -ERR count in either case, but only when a blank, a tab or the line end follows, so
    // +OKAY and -ERROR are Other. A plus sign followed by a blank or the line end is a
    // continuation.
    const std::vector<StatusCase> cases = {
        {"+OK\r\n", Status::Positive},       {"+OK 2 messages\r\n", Status::Positive},
        {"+ok\r\n", Status::Positive},       {"+OK\n", Status::Positive},
        {"+OK\tx\r\n", Status::Positive},    {"-ERR\r\n", Status::Negative},
        {"-ERR no such message\r\n", Status::Negative},
        {"-err x\n", Status::Negative},      {"+ dGVzdA==\r\n", Status::Continuation},
        {"+\r\n", Status::Continuation},     {"+OKAY\r\n", Status::Other},
        {"-ERROR\r\n", Status::Other},       {"From: a\r\n", Status::Other},
        {"\r\n", Status::Other},             {"1 120\r\n", Status::Other},
        {".\r\n", Status::Other},
    };
    for (const StatusCase& c : cases) {
        const std::string line = c.line;
        for (std::size_t cut = 0; cut <= line.size(); ++cut) {
            CStatusLine reader;
            const int first = reader.Feed(line.data(), static_cast<int>(cut));
            // Feed returns how many bytes it took. The only LF is the last byte of each row, so
            // both pieces have to be taken whole.
            EXPECT_EQ(static_cast<int>(cut), first);
            const int second = reader.Feed(line.data() + cut, static_cast<int>(line.size() - cut));
            EXPECT_EQ(static_cast<int>(line.size() - cut), second) << line;
            EXPECT_TRUE(reader.Ended()) << line;
            EXPECT_EQ(c.status, reader.Classify()) << ::testing::PrintToString(line) << " cut at " << cut;
        }
        // Never a verdict that a later byte could change.
        for (std::size_t prefix = 0; prefix < line.size(); ++prefix) {
            // A fresh reader for each prefix shows the verdict at that point. After the three
            // bytes +OK, the rows "+OK\r\n" and "+OKAY\r\n" can both pass only with Unknown, as
            // the next byte decides between Positive and Other.
            CStatusLine reader;
            reader.Feed(line.data(), static_cast<int>(prefix));
            const Status early = reader.Classify();
            EXPECT_TRUE(early == Status::Unknown || early == c.status)
                << ::testing::PrintToString(line) << " after " << prefix << " bytes";
        }
    }
}

TEST(StatusLine, EndsAtTheFirstLineFeedAndTakesNothingAfterIt)
{
    CStatusLine reader;
    const std::string data = "+OK\nnext line\r\n";
    // The line "+OK\n" is 4 bytes long, and the rest of the data stays with the caller.
    EXPECT_EQ(4, reader.Feed(data.data(), static_cast<int>(data.size())));
    EXPECT_TRUE(reader.Ended());
    // Once ended, the reader takes nothing until Reset, which also clears the verdict for the next
    // line.
    EXPECT_EQ(0, reader.Feed(data.data() + 4, 5));
    reader.Reset();
    EXPECT_FALSE(reader.Ended());
    EXPECT_EQ(Status::Unknown, reader.Classify());
}

// While an AUTH exchange is under way a client line may answer the server's
// question, whatever it reads; the session refuses an STLS only outside one.
TEST(AnswerTracker, AnAuthExchangeIsOutstandingFromItsLineToItsLastAnswer)
{
    CAnswerTracker tracker;
    tracker.Pop(); // the greeting
    EXPECT_FALSE(tracker.AuthOutstanding());
    tracker.FollowClient("AUTH LOGIN\r\n", 12);
    EXPECT_TRUE(tracker.AuthOutstanding());
    tracker.Pop(); // answered by "+ "
    tracker.ExpectClientContinuation();
    EXPECT_TRUE(tracker.AuthOutstanding()) << "the response is still to come";
    tracker.FollowClient("STLS\r\n", 6);
    ASSERT_EQ(Kind::Auth, tracker.Head());
    tracker.Pop(); // answered by "+OK"
    EXPECT_FALSE(tracker.AuthOutstanding());
    EXPECT_TRUE(tracker.Empty());

    tracker.QueueRefusal();
    EXPECT_EQ(Kind::Refused, tracker.Head());
    EXPECT_FALSE(tracker.AuthOutstanding());
    EXPECT_EQ(0u, tracker.RetrievesOwed());
}

} // namespace
