// The POP3 session through the module's exports, as one table of
// conversations: which answers are held, scanned and delivered, that the
// client's bytes stay exact, that the keep-alive lines never get in the way,
// and where the session must give up and drop both connections.
#include <gtest/gtest.h>

#include <cstring>

#include "host/HostServices.h"
#include "tests/integration/pop3/Conversation.h"
#include "tests/support/Loopback.h"

namespace conversation {
namespace {

const std::string kStatus = "+OK 27 octets\r\n";
const std::string kStuffed = "line one\r\n..dotted\r\n...x\r\n";
const std::string kUnstuffed = "line one\r\n.dotted\r\n..x\r\n";
const std::string kEnd = ".\r\n";
const std::string kMessage = kStatus + kStuffed + kEnd;

std::string Joined(const std::vector<std::string>& pieces)
{
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

std::vector<std::string> Cut(const std::string& text, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    return pieces;
}

// One leading dot off every line that begins with two, as a client reads it.
std::string Unstuffed(std::string text)
{
    if (text.compare(0, 2, "..") == 0) text.erase(0, 1);
    for (std::size_t at = 0; (at = text.find("\r\n..", at)) != std::string::npos; at += 3) text.erase(at + 2, 1);
    return text;
}

// A message of about `size` bytes as held (unstuffed) whose lines that begin
// with a dot fall on and around every multiple of `block`, the size in
// which delivery reads the held file back: a dot line right at a block's
// start, one whose dot is a block's last byte, one whose CR LF straddles
// the boundary; and a run of lines that are all dots.
std::string DotsAtBlockEdges(std::size_t size, std::size_t block)
{
    std::string held;
    held.reserve(size + 4096);
    const std::string text = "Lorem ipsum dolor sit amet, consectetur adipiscing elit\r\n";
    for (std::size_t edge = block; held.size() < size; edge += block) {
        // Where the dot line begins, relative to the edge.
        const std::size_t variant = (edge / block) % 3;
        const std::size_t dotAt = variant == 0 ? edge : variant == 1 ? edge - 1 : edge - 6;
        while (held.size() + text.size() + 3 < dotAt) held += text;
        held += std::string(dotAt - held.size() - 2, 'f') + "\r\n";
        held += variant == 2 ? ".dot\r\n" : ".x\r\n";
        for (int i = 0; i < 300 && variant == 1; ++i) held += ".\r\n";
    }
    return held;
}

// Every line that begins with a dot gets one more, as a server sends it;
// lines end at CR LF only.
std::string Stuffed(const std::string& held)
{
    std::string out;
    out.reserve(held.size() + held.size() / 16);
    bool lineStart = true;
    char last = '\0';
    for (char c : held) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n' && last == '\r';
        last = c;
    }
    return out;
}

// Bytes one to a piece: every offset is a boundary.
std::vector<std::string> Bytewise(const std::string& text)
{
    return Cut(text, 1);
}

// The same message in whatever pieces the server writes it.
Row Chunked(const char* name, std::vector<std::string> chunks)
{
    return Row(name)
        .Script({Greet(), Ask("RETR 2\r\n", chunks)})
        .Client({Lit(kGreeting + Joined(chunks))})
        .Server({Lit("RETR 2\r\n")})
        .Scans({kUnstuffed});
}

// A slow scan with keep-alive on, then a command whose answer must be the
// client's next bytes, however the server answered the NOOPs.
Row NoopAnswersThenList(const char* name, NoopReply how)
{
    const std::string list = "+OK\r\n1 27\r\n.\r\n";
    return Row(name)
        .Interval(100)
        .Scan(500)
        .NoopAnswers(how, 250)
        .Script({Greet(), Ask("RETR 1\r\n", {kMessage}), AwaitC(kStuffed + kEnd), Pause(400),
                 Ask("LIST\r\n", {list})})
        .Client({Lit(kGreeting + kStatus), Comments(), Lit(kStuffed + kEnd + list)})
        .Server({Lit("RETR 1\r\n"), Noops(1), Lit("LIST\r\n")})
        .Scans({kUnstuffed});
}

// A command with a blank before its line end takes no argument, so its
// answer has many lines; the RETR behind it is still followed.
Row BlankArgumentThenRetr(const char* name, const std::string& command, const std::string& answer)
{
    return Row(name)
        .Script({Greet(), C(command + "RETR 1\r\n"), AwaitS(command + "RETR 1\r\n"), S({answer + kMessage})})
        .Client({Lit(kGreeting + answer + kMessage)})
        .Server({Lit(command + "RETR 1\r\n")})
        .Scans({kUnstuffed});
}

// Rows that go for RETR and TOP alike are written once for both; the name of
// the TOP row ends in "Top".
const char* const kRetrievals[] = {"RETR 1\r\n", "TOP 1 5\r\n"};

std::string NamedFor(std::string name, const std::string& retrieval)
{
    return retrieval.compare(0, 3, "TOP") == 0 ? name + "Top" : name;
}

// The host takes the held file back in its scan: the client has the status
// line and nothing more, and both connections go.
Row FileTakenBack(std::string name, std::vector<Step> script, std::string server)
{
    return Row(std::move(name))
        .Scan(0, ScanDoes::RemoveFile)
        .Script(std::move(script))
        .Client({Lit(kGreeting + kStatus)})
        .Server({Lit(std::move(server))})
        .Drops()
        .Scans({kUnstuffed})
        .Errors({-10})
        .Within(8000);
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;

    // --- Held, scanned, delivered ------------------------------------------
    rows.push_back(Row("RetrIsHeldScannedAndDeliveredStuffed")
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage}), AwaitC(kMessage),
                                Ask("QUIT\r\n", {"+OK bye\r\n"})})
                       .Client({Lit(kGreeting + kMessage + "+OK bye\r\n")})
                       .Server({Lit("RETR 1\r\nQUIT\r\n")})
                       .Scans({kUnstuffed}));
    rows.push_back(Chunked("StatusLineSplit", {"+O", "K 27 octets\r\n", kStuffed + kEnd}));
    rows.push_back(Chunked("StatusLineSplitInsideCrLf", {"+OK 27 octets\r", "\n" + kStuffed + kEnd}));
    rows.push_back(Chunked("StatusAndMessageApart", {kStatus, kStuffed, kEnd}));
    rows.push_back(Chunked("TerminationSplit", {kStatus + kStuffed + ".", "\r\n"}));
    rows.push_back(
        Chunked("TerminationSplitAfterCr", {kStatus + kStuffed.substr(0, kStuffed.size() - 1), "\n.\r", "\n"}));
    rows.push_back(
        Chunked("ByteByByteAroundDots", {kStatus + "line one\r\n.", ".dotted\r", "\n.", "..x\r\n", ".", "\r\n"}));
    // Delivery paced by SendDelay still gives the client the server's bytes.
    {
        std::string body;
        for (int i = 0; body.size() < 10000; ++i) body += (i % 4 == 0 ? ".." : "") + std::string("paced line\r\n");
        rows.push_back(Row("SendDelayedDeliveryStaysByteExact")
                           .SendDelay(20)
                           .Script({Greet(), Ask("RETR 1\r\n", {kStatus + body + kEnd})})
                           .Client({Lit(kGreeting + kStatus + body + kEnd)})
                           .Server({Lit("RETR 1\r\n")})
                           .Scans({Unstuffed(body)}));
    }
    // Messages of a few MiB reach the client byte-exact whatever the block
    // boundaries of delivery, unpaced and paced (3072-byte reads).
    {
        const std::string held = DotsAtBlockEdges(3u << 20, 256 * 1024);
        const std::string sent = "+OK\r\n" + Stuffed(held) + kEnd;
        rows.push_back(Row("MultiMiBDeliveryIsByteExactAcrossBlocks")
                           .Script({Greet(), Ask("RETR 1\r\n", {sent})})
                           .Client({Lit(kGreeting + sent)})
                           .Server({Lit("RETR 1\r\n")})
                           .Scans({held})
                           .Within(30000));
        const std::string pacedHeld = DotsAtBlockEdges(1u << 20, 3072);
        const std::string pacedSent = "+OK\r\n" + Stuffed(pacedHeld) + kEnd;
        rows.push_back(Row("PacedMultiMiBDeliveryIsByteExactAcrossBlocks")
                           .SendDelay(1)
                           .Script({Greet(), Ask("RETR 1\r\n", {pacedSent})})
                           .Client({Lit(kGreeting + pacedSent)})
                           .Server({Lit("RETR 1\r\n")})
                           .Scans({pacedHeld})
                           .Within(30000));
    }
    // A line that begins with one dot, not doubled by the server: the client
    // gets what it would read from the server directly.
    rows.push_back(Row("NonConformingDotLineLosesItsDot")
                       .Script({Greet(), Ask("RETR 1\r\n", {kStatus + "line one\r\n.x\r\n..x\r\n" + kEnd})})
                       .Client({Lit(kGreeting + kStatus + "line one\r\nx\r\n..x\r\n" + kEnd)})
                       .Server({Lit("RETR 1\r\n")})
                       .Scans({"line one\r\nx\r\n.x\r\n"}));
    rows.push_back(Row("RetrStatusEndingInBareLfIsHeld")
                       .Script({Greet(), Ask("RETR 1\r\n", {"+OK\n" + kStuffed + kEnd})})
                       .Client({Lit(kGreeting + "+OK\n" + kStuffed + kEnd)})
                       .Server({Lit("RETR 1\r\n")})
                       .Scans({kUnstuffed}));
    rows.push_back(Row("NegativeRetrPassesUnscanned")
                       .Script({Greet(), Ask("RETR 7\r\n", {"-ERR no such message\r\n"}),
                                AwaitC("-ERR no such message\r\n"), Ask("STAT\r\n", {"+OK 0 0\r\n"}),
                                AwaitC("+OK 0 0\r\n")})
                       .Client({Lit(kGreeting + "-ERR no such message\r\n+OK 0 0\r\n")})
                       .Server({Lit("RETR 7\r\nSTAT\r\n")})
                       .HostCalls({"CreateScanContext", "GetConfiguration", "NotifyRemoteSocket"}));
    rows.push_back(Row("ListsPassUnscanned")
                       .Script({Greet(), Ask("LIST\r\n", {"+OK 2 messages\r\n1 120\r\n2 300\r\n.\r\n"}),
                                AwaitC("2 300\r\n.\r\n"), Ask("UIDL\r\n", {"+OK\r\n1 a\r\n2 b\r\n.\r\n"}),
                                AwaitC("2 b\r\n.\r\n"), Ask("CAPA\r\n", {"+OK\r\nTOP\r\nPIPELINING\r\n.\r\n"}),
                                AwaitC("PIPELINING\r\n.\r\n"), Ask("LIST 1\r\n", {"+OK 1 120\r\n"})})
                       .Client({Lit(kGreeting + "+OK 2 messages\r\n1 120\r\n2 300\r\n.\r\n" +
                                    "+OK\r\n1 a\r\n2 b\r\n.\r\n" + "+OK\r\nTOP\r\nPIPELINING\r\n.\r\n" +
                                    "+OK 1 120\r\n")})
                       .Server({Lit("LIST\r\nUIDL\r\nCAPA\r\nLIST 1\r\n")}));
    // The head of a message is mail as much as the whole of it: held and
    // scanned, and the client gets the server's bytes, cut where they were.
    rows.push_back(Row("TopIsHeldScannedAndDeliveredByteExact")
                       .Script({Greet(), Ask("TOP 1 10\r\n", {"+OK\r\nSubject: x\r\n\r\n..body\r\n.\r\n"}),
                                AwaitC("..body\r\n.\r\n"),
                                Ask("top 2 0\r\n", {"+O", "K top\r\nSubject: y\r\n.", ".\r\n\r\n.", "\r\n"})})
                       .Client({Lit(kGreeting + "+OK\r\nSubject: x\r\n\r\n..body\r\n.\r\n" +
                                    "+OK top\r\nSubject: y\r\n..\r\n\r\n.\r\n")})
                       .Server({Lit("TOP 1 10\r\ntop 2 0\r\n")})
                       .Scans({"Subject: x\r\n\r\n.body\r\n", "Subject: y\r\n.\r\n\r\n"}));
    // A count past the message's end: the server sends all of it.
    rows.push_back(Row("TopPastTheMessagesEndIsHeldAndScannedWhole")
                       .Script({Greet(), Ask("TOP 1 100000\r\n", {kStatus, kStuffed, kEnd}), AwaitC(kEnd),
                                Ask("TOP 9 0\r\n", {"-ERR no such message\r\n"})})
                       .Client({Lit(kGreeting + kMessage + "-ERR no such message\r\n")})
                       .Server({Lit("TOP 1 100000\r\nTOP 9 0\r\n")})
                       .Scans({kUnstuffed}));
    {
        // The host names a file of its own for the head that carries the
        // test string: the client gets that file, never the head.
        const std::string head = "Subject: invoice\r\n\r\n" + host::TestVirusSignature() + "\r\n.dotted\r\n";
        const std::string notice = "Subject: [removed] invoice\r\n\r\n.removed\r\n";
        rows.push_back(Row("TopCarryingTheTestStringIsReplacedByTheHostsFile")
                           .Scan(0, ScanDoes::RewritePath, notice)
                           .Script({Greet(), Ask("TOP 1 2\r\n", {"+OK\r\n" + Stuffed(head) + kEnd})})
                           .Client({Lit(kGreeting + "+OK\r\n" + Stuffed(notice) + kEnd)})
                           .Server({Lit("TOP 1 2\r\n")})
                           .Scans({head})
                           .TpxLeft(1));
    }
    rows.push_back(BlankArgumentThenRetr("ListWithTrailingBlankThenRetr", "LIST \r\n", "+OK 1 27\r\n1 27\r\n.\r\n"));
    rows.push_back(BlankArgumentThenRetr("UidlWithTrailingBlankThenRetr", "UIDL \r\n", "+OK\r\n1 abc\r\n.\r\n"));
    rows.push_back(BlankArgumentThenRetr("CapaWithTrailingBlankThenRetr", "CAPA \r\n", "+OK\r\nTOP\r\nUIDL\r\n.\r\n"));

    // --- Bodies are framed by CR LF only ------------------------------------
    // A bare CR or LF is content: a lone dot after one is no line start, so
    // neither the end of the message nor stuffing. Whole and a byte at a
    // time, the client gets the server's bytes and the scan the content.
    {
        const struct {
            const char* name;
            std::string body;
        } bodies[] = {
            {"DotCrLfAfterABareLf", "a\n.\r\nb\r\n"},
            {"DotLfAfterABareLf", "a\n.\nb\r\n"},
            {"DotCrLfAfterABareCr", "a\r.\r\nb\r\n"},
            {"BareLfThenDotsAtTheEnd", "a\n..\n.\r\n"},
            {"NulsAroundDots", std::string("a\0b\r\n\0.\r\nx.\0\r\n", 14)},
            {"BareCrsEverywhere", "\r\ra\rb\r\r\n\r.\r\r\n"},
        };
        for (const auto& b : bodies) {
            const std::string answer = "+OK\r\n" + b.body + kEnd;
            for (bool bytewise : {false, true}) {
                rows.push_back(Row(std::string(b.name) + (bytewise ? "ByteByByte" : "") + "PassesExact")
                                   .Script({Greet(), Ask("RETR 1\r\n", bytewise ? Bytewise(answer)
                                                                                 : std::vector<std::string>{answer})})
                                   .Client({Lit(kGreeting + answer)})
                                   .Server({Lit("RETR 1\r\n")})
                                   .Scans({b.body}));
            }
        }
        // A listing line may hold a bare LF and a dot after it; the RETR
        // behind the listing is still held.
        const std::string listing = "+OK\r\n1 27\n.\r\n2 27\r\n.\r\n";
        rows.push_back(Row("ListingWithALoneDotAfterABareLfPassesWhole")
                           .Script({Greet(), C("LIST\r\nRETR 1\r\n"), AwaitS("LIST\r\nRETR 1\r\n"),
                                    S(Bytewise(listing + kMessage))})
                           .Client({Lit(kGreeting + listing + kMessage)})
                           .Server({Lit("LIST\r\nRETR 1\r\n")})
                           .Scans({kUnstuffed}));
    }

    // --- What the host's scan does -----------------------------------------
    rows.push_back(Row("ScanErrorStillDeliversTheMessage")
                       .Scan(0, ScanDoes::ReturnError)
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + kMessage)})
                       .Server({Lit("RETR 1\r\n")})
                       .Scans({kUnstuffed}));
    // The file the host names is delivered and deleted; the module's own is
    // the host's business then.
    rows.push_back(Row("ScanNamingAnotherFileDeliversAndDeletesThatFile")
                       .Scan(0, ScanDoes::RewritePath, "Subject: replaced\r\n\r\n.hidden dot\r\n")
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + kStatus + "Subject: replaced\r\n\r\n..hidden dot\r\n" + kEnd)})
                       .Server({Lit("RETR 1\r\n")})
                       .Scans({kUnstuffed})
                       .TpxLeft(1));
    for (const char* command : kRetrievals)
        rows.push_back(FileTakenBack(NamedFor("ScanRemovingTheFileDropsWithoutTermination", command),
                                     {Greet(), Ask(command, {kMessage})}, command));

    // A link in place of the held file after the scan is never read
    // through: the session drops, and the client gets nothing of the file
    // it names.
    for (const char* command : kRetrievals)
        rows.push_back(FileTakenBack(NamedFor("ScanLeavingALinkDropsWithoutReadingThroughIt", command),
                                     {Greet(), Ask(command, {kMessage})}, command)
                           .Scan(0, ScanDoes::ReplaceFileByLink));
    // Nor is another user's file given a second name there: it is not ours.
    for (const char* command : kRetrievals)
        rows.push_back(FileTakenBack(NamedFor("ScanLeavingAnotherUsersFileDropsWithoutReadingIt", command),
                                     {Greet(), Ask(command, {kMessage})}, command)
                           .Scan(0, ScanDoes::ReplaceFileByAnotherUsers));

    // --- Over the limit ------------------------------------------------------
    {
        // Dotted lines right where the 1 KiB limit is passed; the piece that
        // passes it ends inside a doubled-dot line.
        std::string body;
        for (int i = 0; body.size() < 3000; ++i) body += i % 3 == 0 ? "..dot " + std::to_string(i) + "\r\n" : "text\r\n";
        // The limit counts the message's content, without the stuffing dots.
        std::size_t cut = body.find("\r\n..", 1030);
        while (cut != std::string::npos && Unstuffed(body.substr(0, cut + 3)).size() <= 1024)
            cut = body.find("\r\n..", cut + 1);
        cut += 3;
        rows.push_back(Row("OverLimitPassesUnscannedAndByteExact")
                           .Limit(1)
                           .Script({Greet(), Ask("RETR 3\r\n", {kStatus, body.substr(0, cut), body.substr(cut) + kEnd}),
                                    AwaitC(body.substr(cut) + kEnd), Ask("RETR 4\r\n", {kMessage})})
                           .Client({Lit(kGreeting + kStatus + body + kEnd + kMessage)})
                           .Server({Lit("RETR 3\r\nRETR 4\r\n")})
                           .Scans({kUnstuffed}));
    }
    {
        // The limit is passed by the first write; the next one begins
        // between the final dot of a body line and its CR LF, which ends no
        // answer: message 2 is still held and scanned.
        std::string body;
        while (body.size() + 20 < 4095) body += "filler line\r\n";
        body += std::string(4095 - body.size(), 'x') + ".\r\n";
        while (body.size() < 6000) body += "after the cut\r\n";
        rows.push_back(Row("OverLimitBodyLineEndingInDotAtPartBoundary")
                           .Limit(1)
                           .Script({Greet(), C("RETR 1\r\nRETR 2\r\n"), AwaitS("RETR 1\r\nRETR 2\r\n"),
                                    S({kStatus + body.substr(0, 4096), body.substr(4096) + kEnd, kMessage})})
                           .Client({Lit(kGreeting + kStatus + body + kEnd + kMessage)})
                           .Server({Lit("RETR 1\r\nRETR 2\r\n")})
                           .Scans({kUnstuffed}));
    }
    {
        // 8,188 bytes pass the limit before their termination arrives; the
        // termination then comes straight from the server.
        std::string body;
        while (body.size() + 23 <= 8188 - 30) body += "twenty-one byte line\r\n";
        body += std::string(8188 - body.size() - 2, 'y') + "\r\n";
        rows.push_back(Row("OverLimitTerminationAcrossPartBoundaryThenQuit")
                           .Limit(4)
                           .Script({Greet(), Ask("RETR 1\r\n", {kStatus + body + ".", "\r\n"}), AwaitC(body + kEnd),
                                    Ask("QUIT\r\n", {"+OK bye\r\n"})})
                           .Client({Lit(kGreeting + kStatus + body + kEnd + "+OK bye\r\n")})
                           .Server({Lit("RETR 1\r\nQUIT\r\n")}));
        // The same, and the dialogue is still followed afterwards.
        rows.push_back(Row("OverLimitTerminationAcrossPartBoundaryThenRetr")
                           .Limit(4)
                           .Script({Greet(), Ask("RETR 1\r\n", {kStatus + body + ".", "\r\n"}), AwaitC(body + kEnd),
                                    Ask("RETR 2\r\n", {kMessage})})
                           .Client({Lit(kGreeting + kStatus + body + kEnd + kMessage)})
                           .Server({Lit("RETR 1\r\nRETR 2\r\n")})
                           .Scans({kUnstuffed}));
        // Within one receive the termination is found first, however far
        // past the limit: such a message is held and scanned.
        rows.push_back(Row("MessageOverTheLimitInOneWriteIsScannedWhole")
                           .Limit(1)
                           .Script({Greet(), Ask("RETR 1\r\n", {kStatus + "short\r\n" + kEnd})})
                           .Client({Lit(kGreeting + kStatus + "short\r\n" + kEnd)})
                           .Server({Lit("RETR 1\r\n")})
                           .Scans({"short\r\n"}));
    }

    // --- Pipelining ----------------------------------------------------------
    rows.push_back(Row("RetrWhileHoldingIsForwardedAndAnsweredInTurn")
                       .Script({Greet(), Ask("RETR 1\r\n", {kStatus + "first part\r\n"}), AwaitC(kStatus),
                                Ask("RETR 2\r\n", {"second part\r\n" + kEnd + kMessage})})
                       .Client({Lit(kGreeting + kStatus + "first part\r\nsecond part\r\n" + kEnd + kMessage)})
                       .Server({Lit("RETR 1\r\nRETR 2\r\n")})
                       .Scans({"first part\r\nsecond part\r\n", kUnstuffed}));
    {
        std::vector<std::string> messages;
        std::string answers;
        for (int i = 1; i <= 4; ++i) {
            std::string m = "Subject: " + std::to_string(i) + "\r\n\r\n";
            for (int j = 0; j < i * 40; ++j) m += (j % 5 == 0 ? ".." : "") + std::string("line ") + std::to_string(j) + "\r\n";
            messages.push_back(Unstuffed(m));
            answers += "+OK\r\n" + m + kEnd;
        }
        answers = "+OK 4 messages\r\n1 1\r\n.\r\n" + answers + "+OK\r\n";
        const std::string commands = "LIST\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nRETR 4\r\nNOOP\r\n";
        rows.push_back(Row("PipelinedRetrsAnsweredInPieces")
                           .Script({Greet(), C(commands), AwaitS(commands), S(Cut(answers, 97), 0)})
                           .Client({Lit(kGreeting + answers)})
                           .Server({Lit(commands)})
                           .Scans(messages));
        rows.push_back(Row("PipelinedRetrsAnsweredSpread")
                           .Script({Greet(), C(commands), AwaitS(commands), S(Cut(answers, 97), 5)})
                           .Client({Lit(kGreeting + answers)})
                           .Server({Lit(commands)})
                           .Scans(messages));
        rows.push_back(Row("PipelinedRetrsAnsweredInOneWrite")
                           .Script({Greet(), C(commands), AwaitS(commands), S(answers)})
                           .Client({Lit(kGreeting + answers)})
                           .Server({Lit(commands)})
                           .Scans(messages));
    }
    {
        // Messages of many receive blocks, one behind the other in one write:
        // what follows the end of each, often more than a small buffer
        // holds, waits for its scan and delivery.
        std::vector<std::string> messages;
        std::string answers;
        for (int i = 1; i <= 3; ++i) {
            std::string m = "Subject: " + std::to_string(i) + "\r\n\r\n";
            for (int j = 0; m.size() < static_cast<std::size_t>(i) * 150000; ++j)
                m += (j % 7 == 0 ? ".." : "") + std::string("line of message ") + std::to_string(i) + ", " +
                     std::to_string(j) + "\r\n";
            messages.push_back(Unstuffed(m));
            answers += "+OK\r\n" + m + kEnd;
        }
        answers += "+OK\r\n";
        const std::string commands = "RETR 1\r\nRETR 2\r\nRETR 3\r\nNOOP\r\n";
        rows.push_back(Row("LargePipelinedRetrsAnsweredInOneWrite")
                           .Script({Greet(), C(commands), AwaitS(commands), S(answers)})
                           .Client({Lit(kGreeting + answers)})
                           .Server({Lit(commands)})
                           .Scans(messages));
    }
    {
        // A sloppy client; servers accept it, so must we.
        const std::string commands = "LIST\nRETR 1\nRETR 2\r\n";
        const std::string answers = "+OK\r\n1 27\r\n2 27\r\n.\r\n" + kMessage + kMessage;
        rows.push_back(Row("CommandsEndingInABareLineFeedAreFollowedToo")
                           .Script({Greet(), C(commands), AwaitS(commands), S(answers)})
                           .Client({Lit(kGreeting + answers)})
                           .Server({Lit(commands)})
                           .Scans({kUnstuffed, kUnstuffed}));
    }
    // Commands written before the greeting came: the greeting is still the
    // first answer.
    rows.push_back(Row("UserBeforeGreetingLinesUp")
                       .Script({C("USER alice\r\n"), AwaitS("USER alice\r\n"), S({kGreeting, "+OK hello alice\r\n"}),
                                AwaitC("+OK hello alice\r\n"), Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + "+OK hello alice\r\n" + kMessage)})
                       .Server({Lit("USER alice\r\nRETR 1\r\n")})
                       .Scans({kUnstuffed}));
    rows.push_back(Row("RetrBeforeGreetingIsStillScanned")
                       .Script({C("RETR 1\r\n"), AwaitS("RETR 1\r\n"), S({kGreeting, kMessage})})
                       .Client({Lit(kGreeting + kMessage)})
                       .Server({Lit("RETR 1\r\n")})
                       .Scans({kUnstuffed}));
    // Credentials whose encoding reads like a command: a reply, not CAPA.
    rows.push_back(Row("AuthContinuationReplyIsNoCommand")
                       .Script({Greet(), Ask("AUTH PLAIN\r\n", {"+ \r\n"}), AwaitC("+ \r\n"),
                                Ask("CAPA\r\n", {"+OK logged in\r\n"}), AwaitC("+OK logged in\r\n"),
                                Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + "+ \r\n+OK logged in\r\n" + kMessage)})
                       .Server({Lit("AUTH PLAIN\r\nCAPA\r\nRETR 1\r\n")})
                       .Scans({kUnstuffed}));

    // --- STLS: the module cannot scan inside TLS, so it refuses it ----------
    {
        const std::string refusal = "-ERR STLS is not available through this mail scanner\r\n";
        rows.push_back(Row("StlsIsAnsweredByTheModuleAndNeverReachesTheServer")
                           .Script({Greet(), C("STLS\r\n"), AwaitC(refusal), Ask("RETR 1\r\n", {kMessage})})
                           .Client({Lit(kGreeting + refusal + kMessage)})
                           .Server({Lit("RETR 1\r\n")})
                           .Scans({kUnstuffed}));
        // Behind other commands it is answered in its turn, and the CAPA
        // answer before it offers no STLS.
        rows.push_back(Row("StlsPipelinedIsAnsweredInItsTurn")
                           .Script({Greet(), C("CAPA\r\nSTLS\r\nRETR 1\r\nSTLS\r\n"), AwaitS("CAPA\r\nRETR 1\r\n"),
                                    S({"+OK\r\nTOP\r\nSTLS\r\nUIDL\r\n.\r\n" + kMessage})})
                           .Client({Lit(kGreeting + "+OK\r\nTOP\r\nUIDL\r\n.\r\n" + refusal + kMessage + refusal)})
                           .Server({Lit("CAPA\r\nRETR 1\r\n")})
                           .Scans({kUnstuffed}));
        rows.push_back(Row("StlsInPiecesAnyCaseAndWithABlankIsRefused")
                           .Script({Greet(), C({"st", "ls", "\r", "\n STLS \nST", "AT\r\n"}, 20), AwaitS("STAT\r\n"),
                                    S("+OK 1 27\r\n")})
                           .Client({Lit(kGreeting + refusal + refusal + "+OK 1 27\r\n")})
                           .Server({Lit("STAT\r\n")}));
        // In an AUTH exchange a line that reads STLS may answer the server's
        // question: it goes to the server like any response.
        rows.push_back(Row("StlsAnsweringAnAuthQuestionGoesToTheServer")
                           .Script({Greet(), C("AUTH LOGIN\r\nSTLS\r\n"), AwaitS("AUTH LOGIN\r\nSTLS\r\n"),
                                    S("+ VXNlcm5hbWU6\r\n+OK logged in\r\n"), AwaitC("+OK logged in\r\n"),
                                    Ask("RETR 1\r\n", {kMessage})})
                           .Client({Lit(kGreeting + "+ VXNlcm5hbWU6\r\n+OK logged in\r\n" + kMessage)})
                           .Server({Lit("AUTH LOGIN\r\nSTLS\r\nRETR 1\r\n")})
                           .Scans({kUnstuffed}));
        // The STLS line goes from every CAPA answer, however it is cut; a
        // capability that only begins with it stays.
        const std::string capa = "+OK\r\nTOP\r\nSTLS\r\nUIDL\r\nstls\r\nSTLSX\r\nSASL PLAIN\r\n.\r\n";
        const std::string offered = "+OK\r\nTOP\r\nUIDL\r\nSTLSX\r\nSASL PLAIN\r\n.\r\n";
        for (bool bytewise : {false, true}) {
            rows.push_back(Row(std::string("CapaLeavesOutStls") + (bytewise ? "ByteByByte" : ""))
                               .Script({Greet(), Ask("CAPA\r\n", bytewise ? Bytewise(capa) : std::vector<std::string>{capa}),
                                        AwaitC(offered), Ask("RETR 1\r\n", {kMessage})})
                               .Client({Lit(kGreeting + offered + kMessage)})
                               .Server({Lit("CAPA\r\nRETR 1\r\n")})
                               .Scans({kUnstuffed}));
        }
        rows.push_back(Row("CapaWithoutStlsPassesExact")
                           .Script({Greet(), Ask("CAPA\r\n", {"+OK\r\nTOP\r\nSTL\r\nS\r\n.\r\n"})})
                           .Client({Lit(kGreeting + "+OK\r\nTOP\r\nSTL\r\nS\r\n.\r\n")})
                           .Server({Lit("CAPA\r\n")}));
        // An STLS behind more blanks than the module looks through reaches
        // the server; when the server then begins TLS, both connections go.
        const std::string hidden = std::string(20, ' ') + "STLS\r\n";
        rows.push_back(Row("StlsTheServerAcceptsDrops")
                           .Script({Greet(), C(hidden), AwaitS(hidden), S("+OK Begin TLS\r\n")})
                           .Client({Lit(kGreeting), PrefixOf("+OK Begin TLS\r\n")})
                           .Server({Lit(hidden)})
                           .Drops());
    }

    // --- Keep-alive ----------------------------------------------------------
    for (const char* command : kRetrievals) {
        rows.push_back(Row(NamedFor("SlowScanKeepsBothPeersAwake", command))
                           .Interval(100)
                           .Scan(650)
                           .Script({Greet(), Ask(command, {kMessage}), AwaitC(kStuffed + kEnd),
                                    Ask("STAT\r\n", {"+OK 1 27\r\n"})})
                           .Client({Lit(kGreeting + kStatus), Comments(2, 14), Lit(kStuffed + kEnd + "+OK 1 27\r\n")})
                           .Server({Lit(command), Noops(2, 14), Lit("STAT\r\n")})
                           .Scans({kUnstuffed}));
    }
    rows.push_back(NoopAnswersThenList("NoopAnsweredPromptly", NoopReply::Prompt));
    rows.push_back(NoopAnswersThenList("NoopAnswerSplit", NoopReply::Split));
    rows.push_back(NoopAnswersThenList("NoopAnsweredLate", NoopReply::Late));
    rows.push_back(Row("NoopAnsweredLateThenRetrIsScanned")
                       .Interval(100)
                       .Scan(500)
                       .NoopAnswers(NoopReply::Late, 250)
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage}), AwaitC(kStuffed + kEnd),
                                Ask("RETR 2\r\n", {kMessage})})
                       .Client({Lit(kGreeting + kStatus), Comments(), Lit(kStuffed + kEnd + kStatus), Comments(),
                                Lit(kStuffed + kEnd)})
                       .Server({Lit("RETR 1\r\n"), Noops(1), Lit("RETR 2\r\n"), Noops()})
                       .Scans({kUnstuffed, kUnstuffed}));
    // No answer to the NOOPs: the session cannot tell where the next answer
    // begins, so no later command goes out and both connections go.
    rows.push_back(Row("NoopNeverAnsweredDrops")
                       .Interval(100)
                       .Scan(500)
                       .NoopAnswers(NoopReply::Never)
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage}), AwaitC(kStuffed + kEnd), C("RETR 2\r\n"),
                                IfServerGets("RETR 2\r\n", 2000), S(kMessage)})
                       .Client({Lit(kGreeting + kStatus), Comments(), Lit(kStuffed + kEnd)})
                       .Server({Lit("RETR 1\r\n"), Noops(1)})
                       .Drops()
                       .Scans({kUnstuffed})
                       .Within(16000));
    rows.push_back(Row("IntervalZeroMeansNoKeepAliveAtAll")
                       .Interval(0)
                       .Scan(300)
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + kMessage)})
                       .Server({Lit("RETR 1\r\n")})
                       .Scans({kUnstuffed}));
    // The second answer is still in the server's socket while the first
    // message is scanned: a NOOP exchange then would swallow it.
    rows.push_back(Row("NoNoopWhileOtherCommandsAreDue")
                       .Interval(50)
                       .Scan(300)
                       .Script({Greet(), C("RETR 1\r\nRETR 2\r\n"), AwaitS("RETR 1\r\nRETR 2\r\n"),
                                S({kMessage, kMessage}, 120)})
                       .Client({Lit(kGreeting + kStatus), Comments(), Lit(kStuffed + kEnd + kStatus), Comments(),
                                Lit(kStuffed + kEnd)})
                       .Server({Lit("RETR 1\r\nRETR 2\r\n"), Noops()})
                       .Scans({kUnstuffed, kUnstuffed}));
    // A client line cut during the scan reaches the server as written.
    rows.push_back(Row("ClientLineCutDuringScanGetsNoNoopInside")
                       .Interval(100)
                       .Scan(800)
                       .Script({Greet(), C("RETR 1\r\nST"), AwaitS("RETR 1\r\n"), S(kMessage), Pause(400), C("AT\r\n"),
                                AwaitS("AT\r\n"), S("+OK 1 27\r\n")})
                       .Client({Lit(kGreeting + kStatus), Comments(), Lit(kStuffed + kEnd + "+OK 1 27\r\n")})
                       .Server({Lit("RETR 1\r\n"), Noops(), Lit("STAT\r\n")})
                       .Scans({kUnstuffed}));

    // --- Out of step: both connections go --------------------------------------
    rows.push_back(Row("UnsolicitedLineDuringScanDrops")
                       .Interval(100)
                       .Scan(600)
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage}), Pause(200), S("+OK unsolicited\r\n")})
                       .Client({Lit(kGreeting + kStatus), Comments(), OneOf({"", kStuffed, kStuffed + kEnd})})
                       .Server({Lit("RETR 1\r\n"), Noops()})
                       .Drops()
                       .Scans({kUnstuffed}));
    rows.push_back(Row("UnsolicitedLineWhileNothingIsOwedDrops")
                       .Script({Greet(), S("+OK unsolicited\r\n"), Pause(200), C("RETR 1\r\n"),
                                IfServerGets("RETR 1\r\n", 1000), S(kMessage)})
                       .Client({Lit(kGreeting)})
                       .Server({Maybe("RETR 1\r\n")})
                       .Drops());
    rows.push_back(Row("LineAfterNegativeRetrDrops")
                       .Script({Greet(), Ask("RETR 7\r\n", {"-ERR no such message\r\n+OK unsolicited\r\n"})})
                       .Client({Lit(kGreeting + "-ERR no such message\r\n")})
                       .Server({Lit("RETR 7\r\n")})
                       .Drops());
    rows.push_back(Row("MultiLineAnswerToOneLineCommandThenRetrDrops")
                       .Script({Greet(), C("STAT\r\nRETR 1\r\n"), AwaitS("STAT\r\nRETR 1\r\n"),
                                S("+OK 1 27\r\n1 27\r\n.\r\n" + kMessage)})
                       .Client({Lit(kGreeting + "+OK 1 27\r\n"), Maybe("1 27\r\n")})
                       .Server({Lit("STAT\r\nRETR 1\r\n")})
                       .Drops());
    for (const char* command : kRetrievals) {
        rows.push_back(Row(command[0] == 'T' ? "JunkLineInPlaceOfTopStatusDrops" : "JunkLineInPlaceOfRetrStatusDrops")
                           .Script({Greet(), Ask(command, {"* unsolicited\r\n" + kMessage})})
                           .Client({Lit(kGreeting), Maybe("* unsolicited\r\n")})
                           .Server({Lit(command)})
                           .Drops());
    }

    // --- The hold cannot be kept ------------------------------------------------
    // A folder that cannot be made, none or a relative one, one others may
    // look into, a link in the folder's place, or another user's folder: no
    // mail is held, and the connection drops.
    const std::pair<const char*, TempFolder> unusable[] = {
        {"TempFolderThatCannotBeCreatedDrops", TempFolder::BelowAFile},
        {"EmptyTempFolderDrops", TempFolder::Empty},
        {"RelativeTempFolderDrops", TempFolder::Relative},
        {"TempFolderOpenToOthersDrops", TempFolder::OpenToOthers},
        {"TempFolderThroughALinkDrops", TempFolder::Link},
        {"TempFolderOfAnotherUserDrops", TempFolder::OfAnotherUser},
    };
    for (const auto& kind : unusable)
        rows.push_back(Row(kind.first)
                           .Temp(kind.second)
                           .Script({Greet(), Ask("RETR 1\r\n", {kMessage})})
                           .Client({Lit(kGreeting + kStatus)})
                           .Server({Lit("RETR 1\r\n")})
                           .Drops()
                           .Errors({-8}));
    // One that went away is made again, for the user alone, and holds mail.
    rows.push_back(Row("TempFolderThatWentAwayIsMadeForTheUserAlone")
                       .Temp(TempFolder::Gone)
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + kMessage)})
                       .Server({Lit("RETR 1\r\n")})
                       .Scans({kUnstuffed}));
    // A file that cannot be read back (a folder opens on POSIX and fails to
    // read; it does not open on Windows) is never delivered in part. The
    // folder cannot be removed as the file either, which is reported too.
    rows.push_back(Row("UnreadableFileDropsInsteadOfDeliveringPart")
                       .Scan(0, ScanDoes::ReplaceFileByFolder)
                       .Script({Greet(), Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + kStatus)})
                       .Server({Lit("RETR 1\r\n")})
                       .Drops()
                       .Scans({kUnstuffed})
                       .Errors({-10, -8})
                       .Within(8000));
    rows.push_back(Row("ServerGoneWhileHoldingEndsAndLeavesNoFile")
                       .Interval(50)
                       .Script({Greet(), Ask("RETR 1\r\n", {kStatus + "part of it\r\n"}), AwaitC(kStatus),
                                ServerCloses()})
                       .Client({Lit(kGreeting + kStatus), Comments()})
                       .Drops());
    // --- The limit is the message's ------------------------------------------
    // Content that ends right before, at or after the 1 KiB limit, and the
    // termination line after it in pieces: what is within is scanned,
    // whatever the termination adds; what is past it passes unscanned. The
    // client gets the same bytes either way.
    for (const std::size_t content : {1018u, 1022u, 1023u, 1024u, 1025u, 1026u}) {
        const std::string body = std::string(content - 2, 'x') + "\r\n";
        const std::string status = "+OK " + std::to_string(content) + " octets\r\n";
        for (const char* command : kRetrievals) {
            // A TOP answer on either side of the limit goes as a RETR answer does.
            if (command[0] == 'T' && content != 1024 && content != 1025) continue;
            rows.push_back(Row(NamedFor("ContentOf" + std::to_string(content) + "BytesAgainstALimitOf1024", command))
                               .Limit(1)
                               .Script({Greet(), Ask(command, {status + body, ".", "\r", "\n"})})
                               .Client({Lit(kGreeting + status + body + kEnd)})
                               .Server({Lit(command)})
                               .Scans(content <= 1024 ? std::vector<std::string>{body} : std::vector<std::string>{}));
        }
    }

    // --- AUTH with its responses pipelined ------------------------------------
    // The oldest line after the AUTH answers the server's "+ ", though it
    // was sent before the question came; the RETR behind is still held.
    rows.push_back(Row("AuthPlainWithItsResponsePipelinedThenRetr")
                       .Script({Greet(), C("AUTH PLAIN\r\nAGFsaWNlAHNlY3JldA==\r\n"),
                                AwaitS("AUTH PLAIN\r\nAGFsaWNlAHNlY3JldA==\r\n"), S("+ \r\n"), AwaitC("+ \r\n"),
                                S("+OK logged in\r\n"), AwaitC("+OK logged in\r\n"), Ask("RETR 1\r\n", {kMessage})})
                       .Client({Lit(kGreeting + "+ \r\n+OK logged in\r\n" + kMessage)})
                       .Server({Lit("AUTH PLAIN\r\nAGFsaWNlAHNlY3JldA==\r\nRETR 1\r\n")})
                       .Scans({kUnstuffed}));
    rows.push_back(Row("AuthLoginWithItsResponsesPipelinedThenRetr")
                       .Script({Greet(), C("AUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\nRETR 1\r\n"),
                                AwaitS("AUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\nRETR 1\r\n"),
                                S({"+ VXNlcm5hbWU6\r\n", "+ UGFzc3dvcmQ6\r\n", "+OK logged in\r\n" + kMessage})})
                       .Client({Lit(kGreeting + "+ VXNlcm5hbWU6\r\n+ UGFzc3dvcmQ6\r\n+OK logged in\r\n" + kMessage)})
                       .Server({Lit("AUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\nRETR 1\r\n")})
                       .Scans({kUnstuffed}));

    // --- Listings that are not what they say ---------------------------------
    // A server that answers a listing with its status line alone: the next
    // answer's status line is no listing line, and the message behind it
    // must never pass as one.
    for (const char* command : {"LIST", "UIDL", "CAPA"}) {
        for (bool cut : {false, true}) {
            const std::string asked = std::string(command) + "\r\nRETR 1\r\n";
            const std::vector<std::string> answer =
                cut ? std::vector<std::string>{"+OK 2 messages\r\n+O", "K 27 octets\r\n" + kStuffed + kEnd}
                    : std::vector<std::string>{"+OK 2 messages\r\n" + kMessage};
            rows.push_back(Row(std::string(command) + "AnsweredByItsStatusLineAloneDrops" + (cut ? "Cut" : ""))
                               .Script({Greet(), C(asked), AwaitS(asked), S(answer)})
                               .Client({Lit(kGreeting + "+OK 2 messages\r\n")})
                               .Server({Lit(asked)})
                               .Drops());
        }
    }
    // Lines that begin as a status line would, but are none, pass as they
    // are, however they are cut.
    rows.push_back(Row("ListingLinesThatBeginLikeAStatusLinePass")
                       .Script({Greet(), Ask("CAPA\r\n", {"+OK\r\nTOP\r\n-E", "XPERIMENTAL\r\n+", "OX\r\n-ER\r\n.\r\n"}),
                                AwaitC(".\r\n"), Ask("LIST\r\n", {"+OK\r\n-\r\n+O\r\n.\r\n"})})
                       .Client({Lit(kGreeting + "+OK\r\nTOP\r\n-EXPERIMENTAL\r\n+OX\r\n-ER\r\n.\r\n+OK\r\n-\r\n+O\r\n.\r\n")})
                       .Server({Lit("CAPA\r\nLIST\r\n")}));

    // --- Flow: queues, QUIT, deadlines, the client's end --------------------
    {
        // A message large enough to pass every socket buffer on the way.
        const std::string bigHeld = DotsAtBlockEdges(8u << 20, 256 * 1024);
        const std::string bigStatus = "+OK " + std::to_string(bigHeld.size()) + " octets\r\n";
        const std::string bigStuffed = Stuffed(bigHeld);

        rows.push_back(Row("PipelinedQuitReachesTheServerOnceTheMessageIsDelivered")
                           .Scan(300)
                           .Script({Greet(), C("RETR 1\r\nDELE 1\r\nQUIT\r\n"), AwaitS("RETR 1\r\nDELE 1\r\n"),
                                    S({kMessage + "+OK deleted\r\n"}), AwaitS("QUIT\r\n"), S("+OK bye\r\n")})
                           .Client({Lit(kGreeting + kMessage + "+OK deleted\r\n+OK bye\r\n")})
                           .Server({Lit("RETR 1\r\nDELE 1\r\nQUIT\r\n")})
                           .Scans({kUnstuffed}));
        // TOPs between RETRs, and a QUIT behind them all.
        {
            const std::string head = "+OK\r\nSubject: 1\r\n\r\n";
            const std::string commands = "TOP 1 0\r\nRETR 2\r\nDELE 2\r\nTOP 3 100\r\n";
            rows.push_back(Row("TopPipelinedWithRetrAndQuit")
                               .Scan(100)
                               .Script({Greet(), C(commands + "QUIT\r\n"), AwaitS(commands),
                                        S({head + kEnd + kMessage + "+OK deleted\r\n" + kMessage}), AwaitS("QUIT\r\n"),
                                        S("+OK bye\r\n")})
                               .Client({Lit(kGreeting + head + kEnd + kMessage + "+OK deleted\r\n" + kMessage +
                                            "+OK bye\r\n")})
                               .Server({Lit(commands + "QUIT\r\n")})
                               .Scans({"Subject: 1\r\n\r\n", kUnstuffed, kUnstuffed}));
        }
        // The scan fails and the host takes the file back: the session drops,
        // and the server never sees the QUIT, so it deletes nothing; a QUIT
        // behind a TOP waits as one behind a RETR does.
        for (const char* retrieval : kRetrievals) {
            for (const char* cut : {"", "QU"}) {
                const std::string asked = std::string(retrieval) + "DELE 1\r\n";
                rows.push_back(FileTakenBack(
                    NamedFor(std::string("PipelinedQuitNeverReachesTheServerWhenTheHoldDrops") + (*cut ? "Cut" : ""),
                             retrieval),
                    {Greet(), C({asked + cut, std::string("QUIT\r\n").substr(std::strlen(cut))}), AwaitS(asked),
                     S({kMessage + "+OK deleted\r\n"})},
                    asked));
            }
        }

        // The client pipelines megabytes while the server, not reading for a
        // second, sends a large answer: both directions pass the socket
        // buffers at once, and neither waits for the other.
        // Long lines, so that fewer answers are owed at once than the
        // module allows before it waits for them.
        std::string noops;
        std::string oks;
        const std::string padding(1000, 'p');
        for (int i = 0; i < 8000; ++i) {
            noops += "NOOP " + padding + "\r\n";
            oks += "+OK\r\n";
        }
        std::string listing = "+OK\r\n";
        for (int i = 1; listing.size() < (8u << 20); ++i) listing += std::to_string(i) + " 4242\r\n";
        listing += ".\r\n";
        rows.push_back(Row("BothDirectionsPastTheSocketBuffersWhileTheServerPauses")
                           .Script({Greet(), Ask("LIST\r\n", {}), ServerPausesReading(1000), BothWrite(noops, listing),
                                    AwaitS(noops), S(oks)})
                           .Client({Lit(kGreeting + listing + oks)})
                           .Server({Lit("LIST\r\n" + noops)})
                           .Within(4000));

        // The server hangs up behind a large answer that the client takes
        // slowly: every byte of the answer still reaches it before the close.
        rows.push_back(Row("ServerHangingUpBehindALargeAnswerLosesNoneOfIt")
                           .Script({Greet(), ClientPausesReading(1000), Ask("LIST\r\n", {listing}), ServerCloses()})
                           .Client({Lit(kGreeting + listing)})
                           .Drops()
                           .Within(8000));

        // A client that stops reading during delivery: at the deadline both
        // connections go, and the NOOPs to the server stop with them.
        rows.push_back(Row("ClientThatStopsReadingIsDroppedAtTheDeadline")
                           .Deadlines("stall=800")
                           .Interval(100)
                           .Script({Greet(), ClientPausesReading(4000),
                                    Ask("RETR 1\r\n", {bigStatus + bigStuffed + ".\r\n"})})
                           .Client({Lit(kGreeting + bigStatus), Comments(), PrefixOf(bigStuffed)})
                           .Server({Lit("RETR 1\r\n"), Noops(0, 30)})
                           .Drops()
                           .Scans({bigHeld})
                           .Within(10000));

        // The client ends its sending side after its commands: every answer
        // still reaches it, the held message too, then the connection ends.
        rows.push_back(Row("ClientThatEndsItsSideGetsEveryAnswer")
                           .Script({Greet(), C("USER a\r\nPASS b\r\nRETR 1\r\n"), ClientEnds(),
                                    AwaitS("USER a\r\nPASS b\r\nRETR 1\r\n"), S("+OK\r\n+OK\r\n" + kMessage)})
                           .Client({Lit(kGreeting + "+OK\r\n+OK\r\n" + kMessage)})
                           .Server({Lit("USER a\r\nPASS b\r\nRETR 1\r\n")})
                           .Drops()
                           .Scans({kUnstuffed}));

        // Junk in the answer to a NOOP of the module while the message is
        // delivered: the stream cannot be followed, no termination line.
        std::string paced;
        while (paced.size() < 40000) paced += "a line of the message to deliver slowly\r\n";
        rows.push_back(Row("JunkFromTheServerDuringDeliveryDrops")
                           .Interval(40)
                           .SendDelay(25)
                           .NoopAnswers(NoopReply::Junk)
                           .Script({Greet(), Ask("RETR 1\r\n", {"+OK\r\n" + paced + ".\r\n"})})
                           .Client({Lit(kGreeting + "+OK\r\n"), Comments(), PrefixOf(paced)})
                           .Server({Lit("RETR 1\r\n"), Noops(1)})
                           .Drops()
                           .Scans({paced})
                           .Within(8000));
    }

    return rows;
}

class Conversations : public ::testing::TestWithParam<Row> {};

TEST_P(Conversations, GoAsTheRowSays)
{
    RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Pop3, Conversations, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

// The table's judge must be able to say no, or every row passes.
TEST(ConversationPattern, KeepAliveLinesOnlyWhereARowAllowsThem)
{
    const Pattern p = {Lit("+OK\r\n"), Comments(), Lit("body\r\n.\r\n")};
    EXPECT_TRUE(FullMatch(p, "+OK\r\nbody\r\n.\r\n"));
    EXPECT_TRUE(FullMatch(p, "+OK\r\n" + kComments + kComments + "body\r\n.\r\n"));
    EXPECT_FALSE(FullMatch(p, "+OK\r\nbody\r\n" + kComments + ".\r\n"));
    EXPECT_FALSE(FullMatch(p, kComments + "+OK\r\nbody\r\n.\r\n"));
    EXPECT_FALSE(FullMatch(p, "+OK\r\nbody\r\n.\r\nmore"));
    EXPECT_FALSE(FullMatch(p, "+OK\r\nbody\r\n."));

    const Pattern counted = {Lit("RETR 1\r\n"), Noops(2, 3), Lit("STAT\r\n")};
    EXPECT_FALSE(FullMatch(counted, "RETR 1\r\n" + kNoop + "STAT\r\n"));
    EXPECT_TRUE(FullMatch(counted, "RETR 1\r\n" + kNoop + kNoop + "STAT\r\n"));
    EXPECT_FALSE(FullMatch(counted, "RETR 1\r\n" + kNoop + kNoop + kNoop + kNoop + "STAT\r\n"));
}

TEST(ConversationPattern, ARowStopsWaitingOnceTheBytesCannotMatch)
{
    const Pattern p = {Lit("+OK\r\n"), Comments(), Lit("body\r\n"), Maybe(".\r\n")};
    EXPECT_TRUE(CouldStillMatch(p, ""));
    EXPECT_TRUE(CouldStillMatch(p, "+OK\r\nComm"));
    EXPECT_TRUE(CouldStillMatch(p, "+OK\r\n" + kComments + "bo"));
    EXPECT_TRUE(CouldStillMatch(p, "+OK\r\nbody\r\n."));
    EXPECT_FALSE(CouldStillMatch(p, "+OK\r\nbodx"));
    EXPECT_FALSE(CouldStillMatch(p, "+OK\r\nbody\r\n.\r\nx"));
    EXPECT_TRUE(FullMatch(p, "+OK\r\nbody\r\n"));
    EXPECT_TRUE(FullMatch(p, "+OK\r\nbody\r\n.\r\n"));
}

} // namespace
} // namespace conversation
