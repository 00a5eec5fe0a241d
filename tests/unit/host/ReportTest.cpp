/*
 * Tests for the text the host reports (time stamps, error codes, Message-IDs, connection ends, the
 * scanner's start line) and for checks close to it: the journal's stream, a TLS greeting and
 * clamd's PING. Most are tables that run one function over many inputs and compare the whole
 * result, so a change of wording has to be made in the table too. The PING tests use real loopback
 * sockets: PingServer serves one connection on its own thread while ClamdScanner connects from the
 * test's thread. The command it received is read only after that thread has been joined.
 */
#include "host/Report.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host/HostServices.h"
#include "tests/support/Loopback.h"
#include "tests/support/TimeStamp.h"

namespace {

using host::ConnectionEnd;
using testing_support::Listener;
using testing_support::ReadUntil;
using testing_support::SendAll;

using testing_support::IsTimeStamp;

TEST(IsoLocalTime, WritesDateTimeMillisecondsAndTheOffset)
{
    struct Case {
        // The fields run year, month, day of the week, day, hour, minute, second, millisecond. The
        // third does not show in the text: {2027, 1, 6, 2, ...} is the 2nd of January.
        platform::SystemTime time;
        // Minutes ahead of UTC. The offset is only written behind the time and does not shift it.
        // -210 gives "-03:30", and -59 gives "-00:59", where the sign must survive although the
        // hours are 0.
        int offset;
        const char* text;
    } cases[] = {
        {{2027, 1, 6, 2, 0, 10, 5, 123}, 60, "2027-01-02T00:10:05.123+01:00"},
        {{2027, 1, 6, 2, 0, 10, 5, 7}, 0, "2027-01-02T00:10:05.007+00:00"},
        {{1999, 12, 5, 31, 23, 59, 59, 999}, -300, "1999-12-31T23:59:59.999-05:00"},
        {{2026, 7, 3, 9, 8, 7, 6, 0}, 330, "2026-07-09T08:07:06.000+05:30"},
        {{2026, 3, 0, 1, 1, 2, 3, 40}, -210, "2026-03-01T01:02:03.040-03:30"},
        {{2026, 3, 0, 1, 1, 2, 3, 40}, 840, "2026-03-01T01:02:03.040+14:00"},
        {{2026, 3, 0, 1, 1, 2, 3, 40}, -59, "2026-03-01T01:02:03.040-00:59"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::IsoLocalTime(c.time, c.offset), c.text) << c.text;
}

// The tests' own yardstick for a stamp's shape.
TEST(IsoLocalTime, TheTestsShapeCheckTakesOnlyThatShape)
{
    struct Case {
        const char* text;
        bool stamp;
    } cases[] = {
        {"2027-01-02T00:10:05.123+01:00", true},
        {"1999-12-31T23:59:59.999-05:30", true},
        {"2027-01-02 00:10:05.123+01:00", false},
        {"2027-01-02T00:10:05+01:00", false},
        {"2027-01-02T00:10:05.123Z", false},
        {"2027-01-02T00:10:05.123+0100", false},
        {"2027-01-02T00:10:05.123+01:00 ", false},
        {"x027-01-02T00:10:05.123+01:00", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsTimeStamp(c.text), c.stamp) << "'" << c.text << "'";
    // A stamp at the start of a line needs a blank after it; the next line has the same stamp
    // without one and is refused.
    EXPECT_TRUE(testing_support::StartsWithTimeStamp("2027-01-02T00:10:05.123+01:00 dodarar: x"));
    EXPECT_FALSE(testing_support::StartsWithTimeStamp("2027-01-02T00:10:05.123+01:00dodarar: x"));
    EXPECT_FALSE(testing_support::StartsWithTimeStamp("dodarar: 2027-01-02T00:10:05.123+01:00 x"));
}

TEST(IsoLocalTime, NowHasTheShapeAndTheClocksDay)
{
    const std::string now = host::IsoLocalTimeNow();
    EXPECT_TRUE(IsTimeStamp(now)) << now;
    platform::SystemTime local = {};
    platform::LocalTime(&local);
    // The offset of 0 does no harm, because only the first ten characters, the date, are kept.
    const std::string day = host::IsoLocalTime(local, 0).substr(0, 10);
    // Midnight may pass between the two readings.
    const std::string later = host::IsoLocalTimeNow();
    // The day was read between the two stamps, so even if one midnight passes it agrees with one
    // of them.
    EXPECT_TRUE(now.compare(0, 10, day) == 0 || later.compare(0, 10, day) == 0) << now << " / " << day;
}

TEST(JournalStream, NamesAFileOnlyByItsExactDeviceAndInode)
{
    // The value is the device and the inode in decimal with one colon between them, and the whole
    // text has to fit that form. "12345:8" has the right numbers in the wrong order and names
    // nothing.
    struct Case {
        const char* value;
        unsigned long long device;
        unsigned long long inode;
        bool names;
    } cases[] = {
        {"8:12345", 8, 12345, true},
        {"0:0", 0, 0, true},
        {"18446744073709551615:1", 18446744073709551615ull, 1, true},
        {"8:12346", 8, 12345, false},
        {"9:12345", 8, 12345, false},
        {"12345:8", 8, 12345, false},
        {"", 8, 12345, false},
        {"8", 8, 12345, false},
        {"8:", 8, 12345, false},
        {":12345", 8, 12345, false},
        {"8:12345x", 8, 12345, false},
        {" 8:12345", 8, 12345, false},
        {"8:12345:1", 8, 12345, false},
        {"-8:12345", 8, 12345, false},
        {"18446744073709551616:1", 0, 1, false}, // one past the largest wraps to 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::JournalStreamNames(c.value, c.device, c.inode), c.names) << "'" << c.value << "'";
    }
}

TEST(StampedLine, PutsTheTimeInFrontUnlessTheJournalStampsIt)
{
    const std::string line = "dodarar: listening on 127.0.0.1:1110";
    // With true the line comes back unchanged, with no second stamp beside the journal's own.
    EXPECT_EQ(host::StampedLine(line, true), line);
    const std::string stamped = host::StampedLine(line, false);
    std::string_view rest;
    EXPECT_TRUE(testing_support::StartsWithTimeStamp(stamped, &rest)) << stamped;
    // rest is what follows the stamp and its blank, so equality shows that nothing else was put in
    // or lost.
    EXPECT_EQ(rest, line);
}

TEST(ErrorReportText, GivesEachCodeOfTheModuleItsMeaning)
{
    // The number stands in front of each text, so a code without a known meaning can still be read
    // from the line. 0 is treated as unknown too.
    struct Case {
        std::int32_t code;
        const char* text;
    } cases[] = {
        {kErrorNoServerAddress, "-3: the module was given no server address"},
        {kErrorOutOfMemory, "-7: no memory to hold the message"},
        {kErrorTempFile, "-8: the held message's file could not be made, written or removed"},
        {kErrorFileNotOpened, "-10: the held message could not be opened"},
        {host::kConfigurationQueryRejected, "87: dodarar refused the module's configuration query"},
        {-99, "-99: a code dodarar does not know"},
        {0, "0: a code dodarar does not know"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::ErrorReportText(c.code), c.text) << c.code;
}

TEST(MessageIdForLine, ShowsTheMessageIdBoundedAndEscapedAndNothingElse)
{
    // 314 characters in all, which has to stay above kMaxMessageIdShown for the "too long" case to
    // be cut.
    const std::string longId = "<" + std::string(300, 'a') + "@example.org>";
    // The search ends at the blank line that closes the header, so an id in the body is not found.
    // Control and 8-bit bytes are shown as \x and two hex digits, and a backslash is doubled. That
    // keeps an id with the literal characters \x41 apart from an escaped byte.
    struct Case {
        const char* name;
        std::string header;
        std::string shown;
    } cases[] = {
        {"plain", "From: a@b\r\nMessage-ID: <1.2@example.org>\r\nSubject: secret plans\r\n\r\nbody\r\n",
         "<1.2@example.org>"},
        {"any case, no blank, LF ends", "message-id:<x@y>\nSubject: s\n\n", "<x@y>"},
        {"blanks around", "Message-Id: \t <x@y> \t\r\n\r\n", "<x@y>"},
        {"folded", "Message-ID:\r\n <folded@y>\r\nTo: b\r\n\r\n", "<folded@y>"},
        {"the first of two", "Message-ID: <one@y>\r\nMessage-ID: <two@y>\r\n\r\n", "<one@y>"},
        {"none", "From: a@b\r\nSubject: no id here\r\n\r\nMessage-ID: <in-the-body@y>\r\n", "(no Message-ID)"},
        {"empty", "Message-ID:   \r\n\r\n", "(no Message-ID)"},
        {"no header at all", "", "(no Message-ID)"},
        {"a lookalike field", "X-Message-ID: <x@y>\r\nMessage-IDs: <z@y>\r\n\r\n", "(no Message-ID)"},
        {"terminal escapes", "Message-ID: <\x1b[2J\x07@y>\r\n\r\n", "<\\x1b[2J\\x07@y>"},
        {"a bare CR", "Message-ID: <a\rb@y>\r\n\r\n", "<a\\x0db@y>"},
        {"8-bit and DEL", "Message-ID: <\xe4\x7f@y>\r\n\r\n", "<\\xe4\\x7f@y>"},
        {"backslash", "Message-ID: <a\\x41@y>\r\n\r\n", "<a\\\\x41@y>"},
        {"too long", "Message-ID: " + longId + "\r\n\r\n", longId.substr(0, host::kMaxMessageIdShown) + "..."},
        {"just fits", "Message-ID: " + longId.substr(0, host::kMaxMessageIdShown) + "\r\n\r\n",
         longId.substr(0, host::kMaxMessageIdShown)},
    };
    for (const Case& c : cases) EXPECT_EQ(host::MessageIdForLine(c.header), c.shown) << c.name;
}

TEST(MessageIdForLine, AnEscapedIdNeverGrowsPastItsBound)
{
    // Every byte escaped takes four characters: the bound is on the id's bytes.
    const std::string header = "Message-ID: " + std::string(1000, '\x01') + "\r\n\r\n";
    const std::string shown = host::MessageIdForLine(header);
    // The id is cut to the bound first and escaped afterwards: four characters for each byte kept,
    // plus three for the dots that mark the cut.
    EXPECT_EQ(shown.size(), host::kMaxMessageIdShown * 4 + 3);
    // The set holds the characters of the escape \x01 and the dot, so a raw control byte in the
    // output would be found here.
    EXPECT_EQ(shown.find_first_not_of("\\x01."), std::string::npos) << shown;
}

TEST(TlsClientHello, IsToldFromWhatAPop3ClientSendsFirst)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // A std::string built from s literals, because the records contain zero bytes. As a plain
        // C string the SSL 3.0 record would end after "\x16\x03" and be taken for the two-byte
        // case.
        std::string bytes;
        bool hello;
    } cases[] = {
        {"TLS 1.0 record, ClientHello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc"s, true},
        {"TLS 1.2 record", "\x16\x03\x03\x00\xf4\x01"s, true},
        {"SSL 3.0 record", "\x16\x03\x00\x00\x40\x01"s, true},
        {"three bytes decide", "\x16\x03\x01"s, true},
        {"ServerHello", "\x16\x03\x03\x00\x50\x02"s, false},
        {"application data", "\x17\x03\x03\x00\x10\x01"s, false},
        {"an alert", "\x15\x03\x03\x00\x02\x02"s, false},
        {"unknown version", "\x16\x03\x05\x00\x40\x01"s, false},
        {"SSL 2 style", "\x16\x02\x00\x00\x40\x01"s, false},
        {"two bytes", "\x16\x03"s, false},
        {"nothing", ""s, false},
        {"CAPA", "CAPA\r\n"s, false},
        {"USER", "USER alice\r\n"s, false},
        {"STLS", "STLS\r\n"s, false},
    };
    // Three bytes are enough: 0x16 for a handshake, then major version 3 and a known minor one. If
    // the sixth byte is there it must be 1, ClientHello; the ServerHello case has 2 and is
    // refused.
    for (const Case& c : cases) EXPECT_EQ(host::LooksLikeTlsClientHello(c.bytes), c.hello) << c.name;
}

TEST(ConnectionEndText, SaysWhyEachWay)
{
    struct Case {
        ConnectionEnd end;
        // Joined to the reason with a colon and a blank. Where it is empty the colon goes too, as
        // the second ServerUnreachable case shows.
        const char* detail;
        const char* text;
    } cases[] = {
        {ConnectionEnd::Closed, "", "the client or the server closed"},
        {ConnectionEnd::ServerUnreachable, "error 111", "the server is unreachable: error 111"},
        {ConnectionEnd::ServerUnreachable, "", "the server is unreachable"},
        {ConnectionEnd::ClientSpokeTls, "",
         "the client spoke TLS to this plain POP3 listener; set it to POP3 without encryption"},
        {ConnectionEnd::DroppedByModule, "after error report -8: x", "dropped by the module: after error report -8: x"},
        {ConnectionEnd::Stopping, "", "broken off: dodarar is stopping"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::ConnectionEndText(c.end, c.detail), c.text) << c.text;
}

TEST(ScannerStartLine, NamesTheEngineAndWhetherClamdAnswers)
{
    // Default settings mean the built-in engine. The clamd settings below leave onError at its
    // default as well, which is why their text speaks of dropping.
    host::ScannerSettings builtIn;
    host::ScannerSettings clamd;
    clamd.engine = host::ScanEngine::Clamd;
    clamd.clamd.local = true;
    clamd.clamd.path = "/run/clamd.sock";
    // Copied after the address was set, so this differs from clamd in nothing but the action on a
    // failed scan.
    host::ScannerSettings passing = clamd;
    passing.onError = host::ScanErrorAction::Pass;
    host::ScannerSettings command;
    command.engine = host::ScanEngine::Command;
    command.command = {"scan", "--quiet", "{}"};
    struct Case {
        // Points to the settings above, which have to live as long as the table.
        const host::ScannerSettings* scanner;
        // The answer and the reason matter only for clamd; the other two engines are not asked,
        // and their lines mention no PING.
        bool answered;
        const char* why;
        const char* text;
    } cases[] = {
        {&builtIn, false, "", "scanner: built-in (it finds the antivirus test file as it stands in a message, nothing else)"},
        {&clamd, true, "", "scanner: clamd at unix:/run/clamd.sock, which answered PING"},
        {&clamd, false, "cannot connect (error 2)",
         "scanner: clamd at unix:/run/clamd.sock does not answer PING (cannot connect (error 2)): every scan fails "
         "until it does, and each message is dropped and stays on the server (--scan-error drop)"},
        {&passing, false, "no answer within 5000 ms",
         "scanner: clamd at unix:/run/clamd.sock does not answer PING (no answer within 5000 ms): every scan fails "
         "until it does, and each message is passed on unscanned (--scan-error pass)"},
        {&command, false, "", "scanner: the command 'scan --quiet {}', run on each held message"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::ScannerStartLine(*c.scanner, c.answered, c.why), c.text) << c.text;
}

// One connection of a clamd stand-in: it reads the command up to its NUL
// and answers as told (nothing: it closes).
class PingServer {
public:
    explicit PingServer(std::string answer) : m_answer(std::move(answer))
    {
        // The thread works on this object's members, so the object must stay in place until the
        // thread is joined. The listener is already open at this point, so a client may connect as
        // soon as the constructor returns.
        m_thread = std::thread([this] {
            platform::ScopedSocket connection = m_listener.Accept(20000);
            // Nobody connected within 20000 ms. Giving up here lets the join end instead of
            // waiting forever.
            if (!connection.Valid()) return;
            // The end mark is built as one character of value 0; passed as the literal "\0" it
            // would become an empty string.
            m_command = ReadUntil(connection.Get(), std::string(1, '\0'), 20000);
            // With an empty answer nothing is sent, and the socket closes when the function ends.
            // That is the "a close" case.
            if (!m_answer.empty()) SendAll(connection.Get(), m_answer);
        });
    }
    ~PingServer()
    {
        // After Command the thread is already joined, and joining it again would throw; a thread
        // still joinable at its destruction would end the program.
        if (m_thread.joinable()) m_thread.join();
    }
    int Port() const { return m_listener.Port(); }
    std::string Command()
    {
        // Joining first means m_command is complete and needs no lock. It also means this may be
        // called only once for each server, and only after a client has connected, or it waits for
        // Accept to time out.
        m_thread.join();
        return m_command;
    }

private:
    Listener m_listener;
    std::string m_answer;
    std::string m_command;
    std::thread m_thread;
};

TEST(ClamdPing, IsAnsweredOnlyByPong)
{
    using namespace std::string_literals;
    // The answer runs up to its NUL, and a line end before that is ignored. Unprintable bytes are
    // shown as '?', so "PO\x1bNG" is reported as 'PO?NG' and does not pass for PONG.
    struct Case {
        const char* name;
        std::string answer;
        bool answered;
        const char* why;
    } cases[] = {
        {"PONG", "PONG\0"s, true, ""},
        {"PONG with a line end", "PONG\n\0"s, true, ""},
        {"something else", "UNKNOWN COMMAND\0"s, false, "it answered 'UNKNOWN COMMAND'"},
        {"unprintable", "PO\x1bNG\0"s, false, "it answered 'PO?NG'"},
        {"a close", ""s, false, "clamd closed the connection without an answer"},
    };
    for (const Case& c : cases) {
        PingServer server(c.answer);
        host::ClamdAddress address;
        address.host = "127.0.0.1";
        address.port = server.Port();
        host::ClamdScanner scanner(address, 10000);
        std::string why;
        EXPECT_EQ(scanner.Ping(&why), c.answered) << c.name;
        // The reason is compared only on failure; nothing is asked of it when the ping succeeds.
        if (!c.answered) {
            EXPECT_EQ(why, c.why) << c.name;
        }
        // The z in front is clamd's form for commands and replies that end in a NUL. The NUL is
        // added as a character so that it counts in the comparison.
        EXPECT_EQ(server.Command(), "zPING"s + '\0') << c.name;
    }
}

TEST(ClamdPing, NobodyListeningSaysSo)
{
    int closedPort = 0;
    {
        // Takes a free port and gives it up again at the end of the block, which leaves a port
        // number with nobody listening.
        Listener gone;
        closedPort = gone.Port();
    }
    host::ClamdAddress address;
    address.host = "127.0.0.1";
    address.port = closedPort;
    host::ClamdScanner scanner(address, 10000);
    std::string why;
    EXPECT_FALSE(scanner.Ping(&why));
    // Searching backwards from position 0 tests the start of the text only; the error number after
    // it depends on the platform.
    EXPECT_EQ(why.rfind("cannot connect (error ", 0), 0u) << why;
}

} // namespace
