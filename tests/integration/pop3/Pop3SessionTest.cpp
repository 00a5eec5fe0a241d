// The POP3 session through the module's exports: which answers are held,
// scanned and delivered, and that the client's bytes stay exact.
#include "tests/integration/pop3/Pop3Fixture.h"

namespace pop3_testing {
namespace {

const std::string kStatus = "+OK 27 octets\r\n";
// On the wire a line that begins with a dot gets one more, so that it can't be taken for the end
// line: ".dotted" travels as "..dotted" and "..x" as "...x". kUnstuffed is the same message as the
// scan should see it.
const std::string kStuffed = "line one\r\n..dotted\r\n...x\r\n";
const std::string kUnstuffed = "line one\r\n.dotted\r\n..x\r\n";
const std::string kEnd = ".\r\n";

TEST_F(Pop3Test, RetrIsHeldScannedAndDeliveredStuffed)
{
    Connect();
    ClientSends("RETR 1\r\n");
    EXPECT_EQ("RETR 1\r\n", ServerReads(8));
    ServerSends({kStatus + kStuffed + kEnd});
    // The file holds the message without the extra dots, so this comparison also proves that
    // delivery puts them back.
    EXPECT_EQ(kStatus + kStuffed + kEnd, ClientReads(kStatus.size() + kStuffed.size() + kEnd.size()));

    std::vector<ScanSeen> scans = Scans();
    ASSERT_EQ(1u, scans.size());
    // Neither the status line nor the closing dot line belongs to the scanned file.
    EXPECT_EQ(kUnstuffed, scans[0].content);
    EXPECT_EQ(1, scans[0].version);
    EXPECT_EQ(0, scans[0].reserved1);
    EXPECT_EQ(0, scans[0].reserved2);
    EXPECT_EQ(824, scans[0].recordSize);
    EXPECT_TRUE(scans[0].recordMatches);
    const std::string fileName = fs::path(scans[0].path).filename().string();
    EXPECT_EQ("tpx", fileName.substr(0, 3));
    // tempDirectory ends in a separator, so its parent_path is the folder itself, not the one
    // above it.
    EXPECT_EQ(fs::path(host.tempDirectory).parent_path(), fs::path(scans[0].path).parent_path());
    // Delivered, so gone.
    EXPECT_FALSE(fs::exists(scans[0].path));

    // The dialogue goes on unchanged.
    ClientSends("QUIT\r\n");
    EXPECT_EQ("QUIT\r\n", ServerReads(6));
    ServerSends({"+OK bye\r\n"});
    EXPECT_EQ("+OK bye\r\n", ClientReads(9));
}

// The same message, whatever the server's chunks look like.
struct Chunking {
    const char* name;
    std::vector<std::string> chunks;
};

// GoogleTest finds this by its name and signature and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Chunking& c, std::ostream* os)
{
    *os << c.name;
}

class RetrChunking : public Pop3Test, public ::testing::WithParamInterface<Chunking> {};

TEST_P(RetrChunking, ClientGetsTheServersBytesAndTheScanTheMessage)
{
    Connect();
    ClientSends("RETR 2\r\n");
    // Waits until the command has come through, so the module has seen the RETR before its answer
    // arrives.
    ServerReads(8);
    ServerSends(GetParam().chunks);
    std::string sent;
    for (const auto& c : GetParam().chunks) sent += c;
    EXPECT_EQ(sent, ClientReads(sent.size()));
    ASSERT_EQ(1u, Scans().size());
    EXPECT_EQ(kUnstuffed, Scans()[0].content);
    // The held file has to be gone by the time the client has the last byte, not just at the end
    // of the session.
    EXPECT_TRUE(FilesIn(tempFolder).empty());
}

// The cuts fall where a parser has to remember state between chunks: inside the status line,
// between CR and LF, between the two dots of a stuffed line, and inside the closing line.
// TerminationSplitAfterCr, for example, sends the message up to its last CR, then "\n.\r", then
// "\n". The case names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Chunks, RetrChunking,
    ::testing::Values(
        Chunking{"StatusLineSplit", {"+O", "K 27 octets\r\n", kStuffed + kEnd}},
        Chunking{"StatusLineSplitInsideCrLf", {"+OK 27 octets\r", "\n" + kStuffed + kEnd}},
        Chunking{"StatusAndMessageApart", {kStatus, kStuffed, kEnd}},
        Chunking{"TerminationSplit", {kStatus + kStuffed + ".", "\r\n"}},
        Chunking{"TerminationSplitAfterCr", {kStatus + kStuffed.substr(0, kStuffed.size() - 1), "\n.\r", "\n"}},
        Chunking{"ByteByByteAroundDots", {kStatus + "line one\r\n.", ".dotted\r", "\n.", "..x\r\n", ".", "\r\n"}}),
    [](const ::testing::TestParamInfo<Chunking>& c) { return std::string(c.param.name); });

// A negative answer is a single line with no message after it, so the module must not start
// holding the bytes that follow.
TEST_F(Pop3Test, NegativeAnswerToRetrPassesWithWhatFollows)
{
    Connect();
    ClientSends("RETR 7\r\n");
    ServerReads(8);
    const std::string answer = "-ERR no such message\r\n";
    const std::string trailing = "+OK unsolicited\r\n";
    ServerSends({answer + trailing});
    EXPECT_EQ(answer + trailing, ClientReads(answer.size() + trailing.size()));
    EXPECT_TRUE(Scans().empty());
    EXPECT_TRUE(FilesIn(tempFolder).empty());
    // The exact list also shows that no scan entry was called. ReleaseScanContext is absent
    // because the session is still open.
    EXPECT_TRUE(host.Calls() == (std::vector<std::string>{"CreateScanContext", "GetConfiguration", "NotifyRemoteSocket"}));
}

TEST_F(Pop3Test, TopAndListsPassUnscanned)
{
    Connect();
    // TOP returns message text, yet only RETR leads to a scan. LIST has a multi-line answer and
    // "LIST 1" a single line, so the command's argument decides where the answer ends.
    const std::vector<std::pair<std::string, std::string>> dialogue = {
        {"TOP 1 10\r\n", "+OK\r\nSubject: x\r\n\r\n..body\r\n.\r\n"},
        {"LIST\r\n", "+OK 2 messages\r\n1 120\r\n2 300\r\n.\r\n"},
        {"UIDL\r\n", "+OK\r\n1 a\r\n2 b\r\n.\r\n"},
        {"CAPA\r\n", "+OK\r\nTOP\r\nPIPELINING\r\n.\r\n"},
        {"LIST 1\r\n", "+OK 1 120\r\n"},
    };
    for (const auto& [command, answer] : dialogue) {
        ClientSends(command);
        EXPECT_EQ(command, ServerReads(command.size()));
        ServerSends({answer});
        EXPECT_EQ(answer, ClientReads(answer.size()));
    }
    EXPECT_TRUE(Scans().empty());
    // The host counts scan calls on its own, apart from the list that the fixture's callback
    // fills.
    EXPECT_EQ(0, host.scans.load());
}

TEST_F(Pop3Test, ScanErrorStillDeliversTheMessage)
{
    // The callback records the scan before it calls this hook, and the hook's result goes back to
    // the module as the scan result.
    onScan = [](ScanRequest*) { return RARE_SCAN_RESULT_ERROR; };
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus + kStuffed + kEnd});
    EXPECT_EQ(kStatus + kStuffed + kEnd, ClientReads(kStatus.size() + kStuffed.size() + kEnd.size()));
}

TEST_F(Pop3Test, ScanNamingAnotherFileDeliversAndDeletesThatFile)
{
    const std::string replacement = "Subject: replaced\r\n\r\n.hidden dot\r\n";
    const std::string other = (tempFolder / "replacement.eml").string();
    // Static, because the module reads the path after the hook has returned; a buffer local to the
    // hook would be gone by then.
    static char otherPath[260];
    std::string created;
    onScan = [&](ScanRequest* request) {
        // Copied before request->path is redirected, since the original name is checked at the
        // end.
        created = request->path;
        WriteFile(other, replacement);
        std::snprintf(otherPath, sizeof(otherPath), "%s", other.c_str());
        request->path = otherPath;
        return 0;
    };
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus + kStuffed + kEnd});
    // The status line is still the server's, while the body comes from the replacement file. Its
    // line ".hidden dot" gains a dot on the way out, as a line of the original message would.
    const std::string expected = kStatus + "Subject: replaced\r\n\r\n..hidden dot\r\n" + kEnd;
    EXPECT_EQ(expected, ClientReads(expected.size()));
    EXPECT_FALSE(fs::exists(other));
    // The store's own file is the host's business now.
    EXPECT_TRUE(fs::exists(created));
}

TEST_F(Pop3Test, ScanRemovingTheFileDeliversOnlyTheTermination)
{
    onScan = [](ScanRequest* request) {
        fs::remove(request->path);
        return 0;
    };
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus + kStuffed + kEnd});
    // The status line goes out before the scan, so it can't be taken back. The closing line must
    // still follow, or the client would wait for the rest of the message.
    EXPECT_EQ(kStatus + kEnd, ClientReads(kStatus.size() + kEnd.size()));
    std::vector<ErrorReport> errors = host.Errors();
    // Every attempt is reported, up to the retry limit.
    EXPECT_EQ(1002u, errors.size());
    for (const auto& e : errors) EXPECT_EQ(-10, e.code);
}

TEST_F(Pop3Test, OverLimitMessagePassesUnscannedAndByteExact)
{
    host.configuration.LimitSize = 1;
    // Dotted lines right where the 1 KiB limit is passed.
    std::string body;
    // Each third line begins with two dots, starting with the first, and the body ends up at 3000
    // bytes or a little more, well past the limit.
    for (int i = 0; body.size() < 3000; ++i) body += i % 3 == 0 ? "..dot " + std::to_string(i) + "\r\n" : "text\r\n";
    Connect();
    ClientSends("RETR 3\r\n");
    ServerReads(8);
    // The chunk that passes the limit ends inside a doubled-dot line.
    const std::size_t cut = body.find("\r\n..", 1030) + 3;
    // The search starts at 1030 and 3 is added to the match, so the first body chunk is over 1024
    // bytes long and ends in "\r\n."; the second dot opens the next chunk. A dot lost or doubled
    // where holding turns into passing would break the comparison below.
    ServerSends({kStatus, body.substr(0, cut), body.substr(cut) + kEnd});
    const std::string expected = kStatus + body + kEnd;
    EXPECT_EQ(expected, ClientReads(expected.size()));
    EXPECT_TRUE(Scans().empty());
    // The dialogue is followed on after the message.
    ClientSends("RETR 4\r\n");
    ServerReads(8);
    ServerSends({kStatus + kStuffed + kEnd});
    EXPECT_EQ(kStatus + kStuffed + kEnd, ClientReads(kStatus.size() + kStuffed.size() + kEnd.size()));
    // Only the second, small message was scanned, so going over the limit affects one message and
    // not the rest of the session.
    EXPECT_EQ(1u, Scans().size());
}

TEST_F(Pop3Test, RetrWhileHoldingIsForwardedAndAnsweredInTurn)
{
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus + "first part\r\n"});
    // The status line arrives while the message is still incomplete; only the body is held back.
    EXPECT_EQ(kStatus, ClientReads(kStatus.size()));
    ClientSends("RETR 2\r\n");
    EXPECT_EQ("RETR 2\r\n", ServerReads(8));
    // One chunk ends the first message and carries the whole second answer, so the module has to
    // go on parsing in the middle of a chunk.
    ServerSends({"second part\r\n" + kEnd + kStatus + kStuffed + kEnd});
    const std::string expected = "first part\r\nsecond part\r\n" + kEnd + kStatus + kStuffed + kEnd;
    EXPECT_EQ(expected, ClientReads(expected.size()));
    ASSERT_EQ(2u, Scans().size());
    // The scan gets one file with both parts, although they came in separate chunks with another
    // command in between.
    EXPECT_EQ("first part\r\nsecond part\r\n", Scans()[0].content);
    EXPECT_EQ(kUnstuffed, Scans()[1].content);
}

// Clients pipeline RETRs when the server allows it; every one is held.
class PipelinedRetr : public Pop3Test, public ::testing::WithParamInterface<bool> {};

TEST_P(PipelinedRetr, EveryMessageIsScannedAndDelivered)
{
    const bool oneChunk = GetParam();
    std::vector<std::string> messages;
    std::string answers;
    for (int i = 1; i <= 4; ++i) {
        std::string m = "Subject: " + std::to_string(i) + "\r\n\r\n";
        // Message i has 40 * i lines, and each fifth one starts with a doubled dot, so the
        // messages differ in length and a mix-up would show.
        for (int j = 0; j < i * 40; ++j) m += (j % 5 == 0 ? ".." : "") + std::string("line ") + std::to_string(j) + "\r\n";
        messages.push_back(m);
        answers += "+OK\r\n" + m + kEnd;
    }
    answers = "+OK 4 messages\r\n1 1\r\n.\r\n" + answers.substr(0) + "+OK\r\n";
    Connect();
    // LIST and NOOP surround the retrievals, so the answers must be matched to the commands in
    // order. The closing dot of the LIST answer must not count as the end of a message.
    const std::string commands = "LIST\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nRETR 4\r\nNOOP\r\n";
    ClientSends(commands);
    EXPECT_EQ(commands, ServerReads(commands.size()));
    // The answers come to 3917 bytes, so the "Together" case goes out as one chunk. "Spread" cuts
    // them into 41 pieces of up to 97 bytes, wherever the cuts happen to fall.
    if (oneChunk && answers.size() < 4000) {
        ServerSends({answers});
    } else {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < answers.size(); at += 97) chunks.push_back(answers.substr(at, 97));
        ServerSends(chunks, oneChunk ? 0 : 5);
    }
    EXPECT_EQ(answers, ClientReads(answers.size()));
    std::vector<ScanSeen> scans = Scans();
    ASSERT_EQ(4u, scans.size());
    for (int i = 0; i < 4; ++i) {
        std::string unstuffed = messages[static_cast<std::size_t>(i)];
        // Takes one dot out of each "\r\n..", then steps 3 on, past "\r\n.", so that a remaining
        // dot is not removed as well. The first line needs no check because it is the subject.
        for (std::size_t at = 0; (at = unstuffed.find("\r\n..", at)) != std::string::npos; at += 3) unstuffed.erase(at + 2, 1);
        EXPECT_EQ(unstuffed, scans[static_cast<std::size_t>(i)].content) << "message " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, PipelinedRetr, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Together" : "Spread");
                         });

TEST_F(Pop3Test, CommandsEndingInABareLineFeedAreFollowedToo)
{
    Connect();
    // A sloppy client; servers accept it, so must we.
    const std::string commands = "LIST\nRETR 1\nRETR 2\r\n";
    ClientSends(commands);
    // The line feeds reach the server as they were sent; the module must not turn them into CRLF.
    EXPECT_EQ(commands, ServerReads(commands.size()));
    const std::string answers = "+OK\r\n1 27\r\n2 27\r\n.\r\n" + kStatus + kStuffed + kEnd + kStatus + kStuffed + kEnd;
    ServerSends({answers});
    EXPECT_EQ(answers, ClientReads(answers.size()));
    // Had only CRLF ended a command, the three would have looked like a single one and the two
    // retrievals would have been missed.
    EXPECT_EQ(2u, Scans().size());
}

TEST_F(Pop3Test, AfterStlsTheConnectionIsRelayedUnparsed)
{
    Connect();
    ClientSends("STLS\r\n");
    ServerReads(6);
    ServerSends({"+OK Begin TLS\r\n"});
    EXPECT_EQ("+OK Begin TLS\r\n", ClientReads(15));
    // Bytes that look like a retrieval are only TLS records now.
    ClientSends("RETR 1\r\n");
    EXPECT_EQ("RETR 1\r\n", ServerReads(8));
    const std::string looksLikeMessage = kStatus + kStuffed + kEnd;
    ServerSends({looksLikeMessage});
    EXPECT_EQ(looksLikeMessage, ClientReads(looksLikeMessage.size()));
    const std::string binary = RandomBytes(200000, 7);
    // Writes from a second thread, since sending this much with nobody reading could fill the
    // socket buffers and block for good.
    std::thread writer([&] { SendAll(serverSide.Get(), binary); });
    // Compared with == so that a failure does not print 200000 bytes of binary data.
    EXPECT_TRUE(binary == ClientReads(binary.size()));
    writer.join();
    EXPECT_TRUE(Scans().empty());
}

TEST_F(Pop3Test, TempFolderThatCannotBeCreatedDropsTheConnection)
{
    // A "folder" below a plain file can never be made.
    const std::string blocker = (tempFolder / "file").string();
    WriteFile(blocker, "x");
    // Changed before Connect, so that the session starts with the unusable folder.
    host.tempDirectory = blocker + std::string(1, fs::path::preferred_separator) + "sub" +
                         std::string(1, fs::path::preferred_separator);
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus + kStuffed + kEnd});
    bool closed = false;
    // The status line has already gone out when creating the file fails. Nothing more may follow
    // it, and the close tells the client that the message is incomplete.
    EXPECT_EQ(kStatus, ReadUntilClosed(client.Get(), 5000, &closed));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitForClose(serverSide.Get(), 5000));
    std::vector<ErrorReport> errors = host.Errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(-8, errors[0].code);
}

TEST_F(Pop3Test, FailedWriteDropsTheConnectionInsteadOfDeliveringPartOfTheMessage)
{
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus});
    EXPECT_EQ(kStatus, ClientReads(kStatus.size()));
    // The held message's file becomes something that cannot be appended to.
    std::vector<std::string> files = FilesIn(tempFolder);
    // The file exists as soon as the status line is through, before the first byte of the body.
    ASSERT_EQ(1u, files.size());
    const fs::path held = tempFolder / files[0];
    // The swap takes effect because the next write has to open the file by its name again. A
    // directory with that name can't be opened for writing, even by a privileged user.
    fs::remove(held);
    fs::create_directory(held);
    ServerSends({kStuffed + kEnd});
    bool closed = false;
    // The client gets none of the body, not even the part that came before the failure.
    EXPECT_EQ("", ReadUntilClosed(client.Get(), 5000, &closed));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitForClose(serverSide.Get(), 5000));
    EXPECT_TRUE(Scans().empty());
    std::vector<ErrorReport> errors = host.Errors();
    // At least one report is required, not an exact number; only the first code is checked.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(-10, errors[0].code);
}

TEST_F(Pop3Test, ServerGoneWhileHoldingEndsCleanlyAndLeavesNoFile)
{
    host.configuration.IntervalLength = 50;
    Connect();
    ClientSends("RETR 1\r\n");
    ServerReads(8);
    ServerSends({kStatus + "part of it\r\n"});
    EXPECT_EQ(kStatus, ClientReads(kStatus.size()));
    ASSERT_EQ(1u, FilesIn(tempFolder).size());
    // The server leaves before the closing line, so the held message can never be completed.
    serverSide.Reset();
    EXPECT_TRUE(WaitForClose(client.Get(), 5000));
    // Joined here because mainResult may be read only after the thread has ended; EndConnection
    // then skips its own join.
    relay.join();
    // A server that leaves in the middle of a message counts as a normal end of the session, not
    // as an error.
    EXPECT_EQ(0, mainResult);
    EXPECT_TRUE(FilesIn(tempFolder).empty());
}

} // namespace
} // namespace pop3_testing
