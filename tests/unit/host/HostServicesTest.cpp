/*
 * Exercises the host side of a mail scan from the inside out. The first tests feed plain strings
 * to the functions that find the test virus string, split a header into fields and build the
 * notice that replaces an infected message. Later ones drive a HostServices object directly,
 * through its installed function table, and through Scan on real files, where the file on disk,
 * the captured log lines and the counters are checked together. Random headers go through both the
 * notice builder and the scan entry, so one rule is tested at both levels: a notice must not carry
 * the test string. Tests that need a link or POSIX permission bits are skipped or reduced where
 * the path separator is not a slash.
 */
#include "host/HostServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Sockets.h"
#include "tests/unit/host/TempFile.h"

namespace {

// ", 12.3 ms" at the end.
bool EndsWithTenthsOfMs(const std::string& line)
{
    // The last comma is taken, because earlier parts of a log line are separated by commas too.
    const std::size_t comma = line.rfind(", ");
    if (comma == std::string::npos) return false;
    const std::string time = line.substr(comma + 2);
    const std::size_t dot = time.find('.');
    // For "12.3 ms" the dot is at 2 and the size is 7, which is dot + 5: the dot, one digit, a
    // blank and "ms". The size is tested before compare, so that dot + 2 is inside the string. A
    // dot at 0 would mean no whole milliseconds, and "12.34 ms" fails on its size.
    if (dot == 0 || dot == std::string::npos || time.size() != dot + 5 || time.compare(dot + 2, 3, " ms") != 0)
        return false;
    // Runs up to the tenths digit at dot + 1 and skips the dot itself. The cast matters because
    // isdigit is undefined for negative values, which a plain char may have.
    for (std::size_t i = 0; i <= dot + 1; ++i)
        if (i != dot && !std::isdigit(static_cast<unsigned char>(time[i]))) return false;
    return true;
}

using host::HostServices;
using host::HostSettings;

std::string Eicar()
{
    return host::TestVirusSignature();
}

using hosttest::TempFile;

// Collects log lines for the tests. The sink writes into this object, so it must outlive the
// HostServices that holds the sink and must not be moved or copied in between; the tests therefore
// declare it before the services.
struct CapturedLines {
    std::vector<std::string> lines;
    host::LineSink Sink()
    {
        // Captures this, not a copy of the lines, so a test sees new lines as soon as they are
        // logged. There is no lock, so it suits tests that scan from one thread.
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Checks the length and both ends, which is enough to notice a cut or shifted string. The whole
// string is not spelled out here, since virus scanners are meant to report a file that begins with
// it.
TEST(TestVirusSignature, IsTheSixtyEightByteTestString)
{
    EXPECT_EQ(Eicar().size(), 68u);
    EXPECT_EQ(Eicar().substr(0, 3), "X5O");
    // Offset 64 of 68 leaves the last four bytes.
    EXPECT_EQ(Eicar().substr(64), "H+H*");
}

// Shows that the search covers header and body alike, needs the exact bytes and does not stop at a
// NUL. The near misses are a string cut to 67 of its 68 bytes and one whose byte at offset 20 is
// replaced by "#".
TEST(ScanMessage, FindsTheTestStringAnywhere)
{
    const std::string header = "From: a@example.org\r\nSubject: hi\r\n\r\n";
    // The case with NUL bytes passes an explicit length of 3, because a std::string built from the
    // bare literal would end at the NUL and the case would test less than it says.
    struct Case {
        const char* what;
        std::string message;
        bool infected;
    } cases[] = {
        {"plain message", header + "Hello there.\r\n", false},
        {"empty message", "", false},
        {"test string alone", Eicar(), true},
        {"in the body", header + "Look:\r\n" + Eicar() + "\r\nbye\r\n", true},
        {"in a header", "X-Note: " + Eicar() + "\r\nSubject: x\r\n\r\nbody\r\n", true},
        {"at the very end, no line end", header + "tail " + Eicar(), true},
        {"cut short by one byte", header + Eicar().substr(0, 67) + "\r\n", false},
        {"one byte changed", header + Eicar().substr(0, 20) + "#" + Eicar().substr(21) + "\r\n", false},
        {"after 8-bit and NUL bytes", header + std::string("\xff\x00\x80", 3) + Eicar(), true},
    };
    for (const Case& c : cases) {
        host::ScanOutcome outcome = host::ScanMessage(c.message);
        EXPECT_EQ(outcome.infected, c.infected) << c.what;
        // The two results go together: a replacement exists exactly when the message is infected,
        // so a caller may not find an infected outcome without text to deliver.
        EXPECT_EQ(outcome.replacement.empty(), !c.infected) << c.what;
    }
}

// Field values come back raw: the leading blank and the inner line breaks of a fold stay, while
// the final line end is removed. Unfolding and trimming happen later, when a notice quotes the
// field.
TEST(ParseHeaderFields, FoldsContinuationsAndStopsAtTheEmptyLine)
{
    const std::string message = "Received: from a\r\n"
                                "\tby b\r\n"
                                "From  nobody Mon Jan  1\r\n" // no field: skipped
                                " stray continuation\r\n"
                                "subject:  folded\r\n"
                                "  and more\r\n"
                                "To: x@example.org\n" // LF only
                                "\r\n"
                                "Date: not a header, body\r\n";
    std::vector<host::HeaderField> fields = host::ParseHeaderFields(message);
    // Received, subject and To remain. The line without a colon is skipped, and its continuation
    // goes with it instead of being joined to Received. Date follows the empty line and so belongs
    // to the body.
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].name, "Received");
    EXPECT_EQ(fields[0].value, " from a\r\n\tby b");
    EXPECT_EQ(fields[1].name, "subject");
    EXPECT_EQ(fields[1].value, "  folded\r\n  and more");
    EXPECT_EQ(fields[2].value, " x@example.org");
    // The lookup ignores case, as the stored name is "subject". A name that is absent gives a null
    // pointer, which is why the tests assert on the pointer before they read its value.
    EXPECT_NE(host::FindHeaderField(fields, "SUBJECT"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Date"), nullptr);
}

// Every line of a replacement ends in CR LF, and so does the whole.
void ExpectCrLfText(const std::string& text)
{
    // Guards the substr below, which would throw on a text shorter than two bytes. An ASSERT in a
    // helper leaves the helper alone; the calling test goes on and reports its own checks.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Looks at the pair from both sides, so a bare LF and a bare CR are both reported with their
    // offset. The index tests keep the look back and the look ahead within the text.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
        if (text[i] == '\r') {
            EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
        }
    }
}

// Covers what survives from an ordinary header. The names are matched whatever their case, folds
// become one blank, and the subject gets a "[removed]" mark in front. Fields outside the quoted
// set, here Return-Path and X-Other, are dropped, and so is the body with the test string.
TEST(BuildReplacementMessage, KeepsFromToDateAndMarksTheSubject)
{
    const std::string original = "Return-Path: <a@example.org>\r\n"
                                 "FROM: Alice <a@example.org>\r\n"
                                 "to: Bob <b@example.org>,\r\n"
                                 "  Carol <c@example.org>\r\n"
                                 "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n"
                                 "Subject: Quarterly\r\n"
                                 " figures\r\n"
                                 "X-Other: dropped\r\n"
                                 "\r\n"
                                 "Body " + Eicar() + "\r\n";
    const std::string replacement = host::BuildReplacementMessage(original, "it contained a test virus.");
    ExpectCrLfText(replacement);
    // Reads the notice back with the same parser that reads messages, so the checks depend on the
    // fields and not on the exact layout of the text.
    std::vector<host::HeaderField> fields = host::ParseHeaderFields(replacement);
    ASSERT_NE(host::FindHeaderField(fields, "From"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "From")->value, " Alice <a@example.org>");
    ASSERT_NE(host::FindHeaderField(fields, "To"), nullptr);
    // Unfolded: one line each.
    EXPECT_EQ(host::FindHeaderField(fields, "To")->value, " Bob <b@example.org>, Carol <c@example.org>");
    ASSERT_NE(host::FindHeaderField(fields, "Date"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Date")->value, " Tue, 1 Jul 2025 10:00:00 +0200");
    ASSERT_NE(host::FindHeaderField(fields, "Subject"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Subject")->value, " [removed] Quarterly figures");
    EXPECT_EQ(host::FindHeaderField(fields, "X-Other"), nullptr);
    EXPECT_EQ(host::FindHeaderField(fields, "Return-Path"), nullptr);
    EXPECT_NE(replacement.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(replacement.find("it contained a test virus."), std::string::npos);
    EXPECT_NE(replacement.find("removed"), std::string::npos);
    EXPECT_FALSE(host::ContainsTestVirus(replacement));
}

// With nothing to quote, the subject is the bare mark without a trailing blank. Input with LF
// alone must still give a notice in CR LF, which ExpectCrLfText checks.
TEST(BuildReplacementMessage, CopesWithMissingHeadersAndBareLineFeeds)
{
    struct Case {
        const char* what;
        std::string original;
        const char* subject;
    } cases[] = {
        {"no header at all", Eicar(), " [removed]"},
        {"empty subject", "Subject:\r\n\r\n" + Eicar(), " [removed]"},
        {"LF only", "From: a@b\nSubject: hello\n\nbody " + Eicar() + "\n", " [removed] hello"},
    };
    for (const Case& c : cases) {
        const std::string replacement = host::BuildReplacementMessage(c.original, "test");
        ExpectCrLfText(replacement);
        std::vector<host::HeaderField> fields = host::ParseHeaderFields(replacement);
        ASSERT_NE(host::FindHeaderField(fields, "Subject"), nullptr) << c.what;
        EXPECT_EQ(host::FindHeaderField(fields, "Subject")->value, c.subject) << c.what;
        // No line of the replacement begins with a dot: nothing for the module to stuff.
        EXPECT_EQ(replacement.find("\n."), std::string::npos) << c.what;
    }
}

// Pins the cleaning rules for a quoted value. Folds and runs of blanks or tabs shrink to one
// blank, the ends are trimmed, and control and 8-bit bytes vanish without leaving a blank. In an
// escape sequence just the ESC byte goes, so "[31m" stays as ordinary text.
TEST(NoticeFieldValue, IsOneLineOfAtMostTwoHundredPrintableCharacters)
{
    // The limit of 200 includes the dots: 200 letters pass whole, while 201 become 197 and "...".
    // In the folded case 150 letters, one blank, 46 letters and three dots make 200 again, so the
    // cut is counted on the cleaned text and not on the raw one.
    struct Case {
        const char* what;
        std::string value;
        std::string quoted;
    } cases[] = {
        {"plain", " Alice <a@example.org>", "Alice <a@example.org>"},
        {"folded", " Quarterly\r\n figures\r\n\tfor Q3", "Quarterly figures for Q3"},
        {"folded on LF alone", " a\n b", "a b"},
        {"runs of blanks and tabs", "\t a \t  b\t", "a b"},
        {"control characters dropped", std::string(" x\x01y\x7f\x1b[31mz\0w", 13), "xy[31mzw"},
        {"8-bit bytes dropped", " caf\xc3\xa9 \xff!", "caf !"},
        {"empty", "", ""},
        {"blanks only", " \r\n \t", ""},
        {"exactly the limit", " " + std::string(200, 'a'), std::string(200, 'a')},
        {"one over the limit", " " + std::string(201, 'a'), std::string(197, 'a') + "..."},
        {"long and folded", " " + std::string(150, 'a') + "\r\n " + std::string(150, 'b'),
         std::string(150, 'a') + " " + std::string(46, 'b') + "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::NoticeFieldValue(c.value), c.quoted) << c.what;
    }
}

// The dangerous fields are those that are harmless in raw form and become the test string once
// cleaned, so the check has to look at the text as it will be quoted. A field that would show the
// string is left out altogether, and the subject is then the bare mark.
TEST(BuildReplacementMessage, QuotesNoFieldHoldingTheTestString)
{
    // Folded over 63 KB, the test string deep inside or at the front.
    std::string deep = "Subject: start";
    while (deep.size() < 63 * 1024) deep += "\r\n more words of a long subject";
    // The string sits behind at least 63 KB of words, far past what is quoted. The subject may
    // therefore be quoted up to the limit, and the case gives no exact text to compare.
    deep += "\r\n " + Eicar() + "\r\n";
    // Here the string comes first and the blanks after it shrink to one, so the quoted part would
    // hold the string whole. The expected subject is the mark with nothing behind it.
    const std::string front = "Subject: " + Eicar() + "\r\n" + std::string(63 * 1024, ' ') + "tail\r\n";
    struct Case {
        const char* what;
        std::string header;
        const char* subject;
    } cases[] = {
        {"folded 63 KB subject, string at its end", deep, nullptr},
        {"string at the front of a 63 KB subject", front, " [removed]"},
        {"string made whole by dropping control characters",
         "Subject: " + Eicar().substr(0, 30) + "\x01\x02" + Eicar().substr(30) + "\r\n", " [removed]"},
        {"string made whole by dropping 8-bit bytes",
         "Subject: " + Eicar().substr(0, 10) + "\xc3\xa9" + Eicar().substr(10) + "\r\n", " [removed]"},
    };
    for (const Case& c : cases) {
        // The header of a case ends in its own CR LF, so the CR LF added here is the empty line
        // that starts the body.
        const std::string message = "From: a@b\r\n" + c.header + "\r\nbody\r\n";
        const std::string notice = host::BuildReplacementMessage(message, "test");
        ExpectCrLfText(notice);
        EXPECT_FALSE(host::ContainsTestVirus(notice)) << c.what;
        std::vector<host::HeaderField> fields = host::ParseHeaderFields(notice);
        ASSERT_NE(host::FindHeaderField(fields, "From"), nullptr) << c.what;
        ASSERT_NE(host::FindHeaderField(fields, "Subject"), nullptr) << c.what;
        const std::string& subject = host::FindHeaderField(fields, "Subject")->value;
        // The longest subject allowed is the mark with a blank on both sides, 11 bytes, plus a
        // full quoted value.
        EXPECT_LE(subject.size(), std::string(" [removed] ").size() + host::kNoticeFieldLimit) << c.what;
        // A null subject means that the text depends on where the cut falls, so just the length is
        // checked for that case.
        if (c.subject) {
            EXPECT_EQ(subject, c.subject) << c.what;
        }
    }
}

// Random headers, the test string anywhere: in one field or another, at
// any offset, cut by folds, control characters or 8-bit bytes that the
// notice drops, sometimes behind tens of KB of one field.
class RandomHeaders {
public:
    // The seed fixes the sequence, so with the same build a failing run number leads to the same
    // message again.
    explicit RandomHeaders(std::uint32_t seed) : m_seed(seed) {}
    // Builds one message of one to six fields, picks one of them to carry the test string and ends
    // with a short body. The order of the Next calls decides the message, so adding or moving a
    // call changes what later runs see for the same seed.
    std::string NextMessage()
    {
        // Nine names, matched by Next(9) below. Some repeat in another case, so a message can hold
        // a field twice, and X-Note and Cc add further names to the mix.
        static const char* names[] = {"From", "To", "Date", "Subject", "Message-ID", "X-Note", "from", "SUBJECT", "Cc"};
        // The order matters: entries 0 to 2 are folds, 3 to 7 are control or 8-bit bytes, 8 and 9
        // are blanks. The cuts below pick by index, so a new entry needs both index ranges
        // adjusted.
        static const char* noise[] = {"\r\n ", "\r\n\t", "\n ", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\t", "  "};
        std::string header;
        const std::uint32_t fields = 1 + Next(6);
        const std::uint32_t infected = Next(fields);
        for (std::uint32_t f = 0; f < fields; ++f) {
            std::string value = " ";
            const std::uint32_t words = Next(40);
            for (std::uint32_t w = 0; w < words; ++w) {
                value += std::string(1 + Next(12), static_cast<char>('a' + Next(26)));
                // About one word in four is followed by noise instead of a plain blank, so folds
                // and dropped bytes also turn up away from the test string.
                value += Next(4) == 0 ? noise[Next(10)] : " ";
            }
            if (f == infected) {
                std::string eicar = Eicar();
                // Cut it by what the notice drops, or not.
                for (std::uint32_t cuts = Next(3); cuts > 0; --cuts) {
                    // Gives an offset from 1 to size - 1, so the cut falls between two bytes of
                    // the string and not before or after it. The size is read again for each cut,
                    // as an earlier one has made the string longer.
                    const std::size_t at = 1 + Next(static_cast<std::uint32_t>(eicar.size() - 1));
                    // Picks entries 3 to 7, the bytes that cleaning removes, so the string becomes
                    // whole again in the notice. A fold or a tab would turn into a blank and leave
                    // it broken.
                    eicar.insert(at, noise[3 + Next(5)]);
                }
                // The + 1 allows the end of the value as a place too.
                value.insert(Next(static_cast<std::uint32_t>(value.size() + 1)), eicar);
                // In about one of eight messages, up to 69999 letters go in behind the first byte.
                // They push what follows far beyond the quoted length, which tests a string that
                // lies past the cut.
                if (Next(8) == 0) value.insert(1, std::string(Next(70000), 'y'));
            }
            header += std::string(names[Next(9)]) + ":" + value + "\r\n";
        }
        return header + "\r\nbody\r\n";
    }

private:
    // Returns a number from 0 to below - 1. The argument must not be zero, as the result is a
    // remainder; the callers pass constants above zero or sizes that are at least one.
    std::uint32_t Next(std::uint32_t below)
    {
        // A linear congruential step that relies on 32-bit unsigned wraparound, which is well
        // defined.
        m_seed = m_seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after few steps, so the lowest eight are dropped
        // before the remainder is taken. The 24 bits left still exceed the largest range asked
        // for, 70000.
        return (m_seed >> 8) % below;
    }
    std::uint32_t m_seed;
};

// No line of a notice is longer than a quoted Subject may be.
void ExpectShortLines(const std::string& notice, std::size_t run)
{
    std::size_t start = 0;
    for (std::size_t end = notice.find("\r\n"); end != std::string::npos; end = notice.find("\r\n", start)) {
        // "Subject: [removed] " is 19 bytes, so a line may have 19 more than the limit for a
        // quoted value.
        ASSERT_LE(end - start, std::string("Subject: [removed] ").size() + host::kNoticeFieldLimit) << "run " << run;
        start = end + 2;
    }
}

// Runs 5000 random messages through the builder. The count of fields that hold the string after
// cleaning guards the test itself: without it, a generator that stopped making dangerous headers
// would let the test pass while proving nothing.
TEST(BuildReplacementMessage, NeverCarriesTheTestStringFromRandomHeaders)
{
    RandomHeaders random(20270101);
    const std::size_t runs = 5000;
    std::size_t quotedWhole = 0; // cases where a field holds it whole after cleaning
    for (std::size_t run = 0; run < runs; ++run) {
        const std::string message = random.NextMessage();
        for (const host::NoticeField& field : host::NoticeFields(message)) {
            // Judges the line as it would stand in the notice before the builder decides to leave
            // it out, so a hit means that the builder had something to refuse.
            if (host::ContainsTestVirus(host::NoticeLine(field))) ++quotedWhole;
        }
        const std::string notice = host::BuildReplacementMessage(message, "test");
        // The message is cut to 2000 bytes in the failure text, as one field alone can have tens
        // of KB.
        ASSERT_FALSE(host::ContainsTestVirus(notice)) << "run " << run << ":\n" << message.substr(0, 2000);
        ExpectShortLines(notice, run);
    }
    // The runs did put it where the notice would have quoted it.
    EXPECT_GT(quotedWhole, runs / 20);
}

// The name is the moment to the millisecond, a dash and the cleaned Message-ID. Angle brackets go,
// and blanks, separators, wildcards, control and 8-bit bytes become one underscore each, so an id
// such as "../../etc/passwd" cannot lead out of the folder. An id with nothing left gets a fixed
// text instead.
TEST(QuarantineName, IsTheTimeAndTheMessageIdMadeSafe)
{
    // The values are year, month, a 5 that the name leaves out, day, hour, minute, second and
    // milliseconds, giving 20270101-090507-042. The name pads its parts with zeros, so names sort
    // by time.
    const platform::SystemTime time = {2027, 1, 5, 1, 9, 5, 7, 42};
    struct Case {
        std::string id;
        std::string name;
    } cases[] = {
        {"<abc.123@mail.example.org>", "20270101-090507-042-abc.123@mail.example.org"},
        {"", "20270101-090507-042-no-message-id"},
        {" <> ", "20270101-090507-042-no-message-id"},
        {"<../../etc/passwd>", "20270101-090507-042-.._.._etc_passwd"},
        {"<a\\b:c*d?e\"f|g h\x01\xff>", "20270101-090507-042-a_b_c_d_e_f_g_h__"},
        {"<" + std::string(100, 'z') + ">", "20270101-090507-042-" + std::string(host::kQuarantineIdLimit, 'z')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::QuarantineName(time, c.id), c.name) << c.id;
    }
}

// The answer is a fixed 12-byte record, and the caller states its size in advance. Zero means
// success, and any mismatch in kind, size or pointers gives another value.
TEST(HostServicesQueries, ConfigurationQueryAnswersTheSettings)
{
    HostSettings settings;
    settings.limitKib = 64;
    settings.intervalMs = 250;
    settings.sendDelayMs = 7;
    HostServices services(settings, nullptr);

    Pop3Configuration record = {};
    std::uint64_t size = 12;
    EXPECT_EQ(services.GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(record.LimitSize, 64u);
    EXPECT_EQ(record.IntervalLength, 250u);
    EXPECT_EQ(record.SendDelay, 7u);
    EXPECT_EQ(size, 12u);

    // Anything but the 12-byte POP3 record is refused, and nothing is written.
    unsigned char guard[16];
    std::memset(guard, 0xAB, sizeof(guard));
    std::uint64_t small = 8;
    EXPECT_NE(services.GetConfiguration(1, 0, guard, &small), 0);
    EXPECT_NE(services.GetConfiguration(2, 0, guard, &size), 0);
    EXPECT_NE(services.GetConfiguration(1, 0, nullptr, &size), 0);
    EXPECT_NE(services.GetConfiguration(1, 0, guard, nullptr), 0);
    for (unsigned char b : guard) EXPECT_EQ(b, 0xAB);
}

// An object with untouched settings must answer with these values and with the system's temp
// folder, which is asked for here at run time instead of being written into the test.
TEST(HostServicesQueries, DefaultsAreTheDocumentedOnes)
{
    HostServices services(HostSettings{}, nullptr);
    Pop3Configuration record = {};
    std::uint64_t size = 12;
    ASSERT_EQ(services.GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(record.LimitSize, 10240u);
    EXPECT_EQ(record.IntervalLength, 15000u);
    EXPECT_EQ(record.SendDelay, 0u);

    char expected[260] = {};
    ASSERT_TRUE(platform::SystemTempDirectory(expected, sizeof(expected)));
    char buffer[260];
    std::memset(buffer, 'x', sizeof(buffer));
    services.GetTempDirectory(buffer, 260);
    EXPECT_STREQ(buffer, expected);
}

// The separator is added by the query, since the setting has none. The folder with its separator
// and the final NUL needs 7 bytes.
TEST(HostServicesQueries, TempDirectoryEndsInASeparatorAndNeverOverflows)
{
    HostSettings settings;
    settings.tempDirectory = "spool";
    HostServices services(settings, nullptr);
    const std::string expected = std::string("spool") + platform::PathSeparator();

    char buffer[260];
    std::memset(buffer, 'x', sizeof(buffer));
    services.GetTempDirectory(buffer, 260);
    EXPECT_EQ(std::string(buffer), expected);

    // Too small for the folder: an empty answer, not a cut path.
    char tiny[5];
    std::memset(tiny, 'x', sizeof(tiny));
    services.GetTempDirectory(tiny, sizeof(tiny));
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_EQ(tiny[1], 'x');
}

// The private folder is checked at every query, not only at the start: a
// temp cleaner may remove it and another user put his own in its place.
TEST(HostServicesQueries, PrivateFolderIsCheckedAtEveryQuery)
{
    namespace fs = std::filesystem;
    const bool posix = platform::PathSeparator() == '/';
    char system[260] = {};
    ASSERT_TRUE(platform::SystemTempDirectory(system, sizeof(system)));
    std::string parent;
    // All cases work inside a private parent with a unique name, so parallel runs do not meet and
    // one remove_all at the end clears up.
    ASSERT_TRUE(platform::MakeUniquePrivateDirectory(std::string(system) + "hostfolder-", &parent));
    const std::string folder = parent + platform::PathSeparator() + "held";
    const std::string elsewhere = parent + platform::PathSeparator() + "elsewhere";
    ASSERT_TRUE(fs::create_directory(elsewhere));

    enum class Put { Nothing, Keep, OpenFolder, Link, File };
    struct Case {
        const char* name;
        Put put;
        bool posixOnly;
        bool answered; // the folder, or ""
    } cases[] = {
        {"kept", Put::Keep, false, true},
        {"removed", Put::Nothing, false, true},
        {"a plain file", Put::File, false, false},
        {"mode 0777", Put::OpenFolder, true, false},
        {"a link to a folder", Put::Link, true, false},
    };
    for (const Case& c : cases) {
        if (c.posixOnly && !posix) continue;
        CapturedLines captured;
        HostServices services(HostSettings{}, captured.Sink());
        ASSERT_EQ(platform::PrivateDirectoryStatus::Created, platform::MakePrivateDirectory(folder.c_str()));
        // The folder has to be in use before it is swapped, because the test is about the later
        // queries and not about the first acceptance.
        services.UseTempDirectory(folder);
        fs::remove(folder);
        switch (c.put) {
        case Put::Nothing:
            break;
        case Put::Keep:
            ASSERT_EQ(platform::PrivateDirectoryStatus::Created, platform::MakePrivateDirectory(folder.c_str()));
            break;
        case Put::OpenFolder:
            ASSERT_TRUE(fs::create_directory(folder));
            // The mode is set in a second step because the umask would otherwise take bits away
            // from a newly made folder.
            fs::permissions(folder, fs::perms::all);
            break;
        case Put::Link:
            fs::create_directory_symlink(elsewhere, folder);
            break;
        case Put::File:
            std::ofstream(folder) << "x";
            break;
        }

        char buffer[260];
        std::memset(buffer, 'x', sizeof(buffer));
        services.GetTempDirectory(buffer, sizeof(buffer));
        if (c.answered) {
            EXPECT_EQ(std::string(buffer), folder + platform::PathSeparator()) << c.name;
            // symlink_status does not follow links, so a link to a folder would not pass as a
            // folder here.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << c.name;
            if (posix) {
                // The permission bits must be exactly 0700, also when the query made the folder
                // anew.
                EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions() & fs::perms::all) << c.name;
            }
        } else {
            EXPECT_STREQ(buffer, "") << c.name;
            ASSERT_FALSE(captured.lines.empty()) << c.name;
            EXPECT_NE(captured.lines.back().find(folder), std::string::npos) << c.name << ": " << captured.lines.back();
        }
        // What another user put there is left as it was.
        if (c.put == Put::OpenFolder) {
            EXPECT_EQ(fs::perms::all, fs::status(folder).permissions() & fs::perms::all) << c.name;
        }
        if (c.put == Put::Link) {
            // Nothing may have been created through the link. The link's target would show it.
            EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
        }
        // Clears the place for the next case. On a link this removes the link and not the folder
        // it leads to.
        fs::remove(folder);
    }
    fs::remove_all(parent);
}

// Checks the table that the module calls through. Its entries forward to the object installed
// last, and the effects are read back from that object's counters and log.
TEST(HostServicesTable, HasAllTwelveEntriesForwardingToTheInstalledServices)
{
    HostSettings settings;
    settings.limitKib = 3;
    CapturedLines captured;
    HostServices services(settings, captured.Sink());
    HostFunctionTable* table = host::InstallHostServices(&services);
    ASSERT_NE(table, nullptr);
    // Reads the table as a plain array of 12 pointers, the five reserved ones included, so an
    // entry left empty is found by its position. This works as long as the table holds nothing but
    // function pointers.
    void* const* entries = reinterpret_cast<void* const*>(table);
    for (int i = 0; i < 12; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
    for (int i = 0; i < 5; ++i) table->Reserved[i](); // the unused ones are harmless

    Pop3Configuration record = {};
    std::uint64_t size = 12;
    EXPECT_EQ(table->GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(record.LimitSize, 3u);

    table->ReportError(1, -8);
    EXPECT_EQ(services.ErrorReports(), 1);
    EXPECT_EQ(services.LastErrorCode(), -8);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_NE(captured.lines[0].find("protocol 1"), std::string::npos);
    EXPECT_NE(captured.lines[0].find("protocol 1, -8: the held message's file could not be made, written or removed"),
              std::string::npos)
        << captured.lines[0];

    // An invalid socket is enough, as the test looks at just the count and the cookie.
    table->NotifyRemoteSocket(INVALID_SOCKET, 42);
    EXPECT_EQ(services.RemoteSocketNotices(), 1);
    EXPECT_EQ(services.LastRemoteCookie(), 42u);

    // Uninstalled, the entries answer as failures.
    host::InstallHostServices(nullptr);
    EXPECT_NE(table->GetConfiguration(1, 0, &record, &size), 0);
    EXPECT_EQ(table->CreateScanContext(1), nullptr);
}

// The table outlives the object, and a module may still call it late. The inner block ends the
// object's life, after which a call must find nothing installed.
TEST(HostServicesTable, UninstallsItselfWhenDestroyed)
{
    HostFunctionTable* table = nullptr;
    {
        HostServices services(HostSettings{}, nullptr);
        table = host::InstallHostServices(&services);
        void* context = table->CreateScanContext(1);
        EXPECT_NE(context, nullptr);
        // Released while the services still exist, as the block's end destroys them.
        table->ReleaseScanContext(context);
    }
    EXPECT_EQ(table->CreateScanContext(1), nullptr);
}

// Two counters are kept apart: the live one falls with a release, the created one does not.
// Releasing null leaves both as they were, so the live count is still 1 after it.
TEST(HostServicesScanContexts, AreFreshPerCallAndCounted)
{
    HostServices services(HostSettings{}, nullptr);
    void* a = services.CreateScanContext(1);
    void* b = services.CreateScanContext(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(services.LiveScanContexts(), 2);
    services.ReleaseScanContext(a);
    services.ReleaseScanContext(nullptr);
    EXPECT_EQ(services.LiveScanContexts(), 1);
    services.ReleaseScanContext(b);
    EXPECT_EQ(services.LiveScanContexts(), 0);
    EXPECT_EQ(services.ScanContextsCreated(), 2);
}

// Eight threads make and release 200 contexts each, so 1600 are created and none is left. A lost
// update in either counter would show as another number.
TEST(HostServicesScanContexts, CountCorrectlyFromManyThreads)
{
    HostServices services(HostSettings{}, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&services] {
            for (int i = 0; i < 200; ++i) services.ReleaseScanContext(services.CreateScanContext(1));
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(services.LiveScanContexts(), 0);
    EXPECT_EQ(services.ScanContextsCreated(), 1600);
}

// Shared ground for the tests that scan a file. The log capture is a member of the fixture and so
// outlives the services that a test makes in its body.
class ScanEntry : public ::testing::Test {
protected:
    // The request stores pointers, not copies: the path buffer belongs to the caller and the
    // connection record to the fixture, so both must exist until the scan has returned.
    ScanRequest RequestFor(char* path)
    {
        ScanRequest request = {};
        request.version = 1;
        request.path = path;
        request.connectionInfoSize = sizeof(ProxyConnectionInfo);
        request.connectionInfo = &m_info;
        return request;
    }
    CapturedLines m_captured;
    ProxyConnectionInfo m_info = {};
};

// A clean message must come through byte for byte, with the request's path unchanged. The log line
// is checked for what it leaves out as well: neither the path nor the subject may appear.
TEST_F(ScanEntry, LeavesACleanMessageAlone)
{
    HostServices services(HostSettings{}, m_captured.Sink());
    const std::string message = "From: a@b\r\nMessage-ID: <clean.1@b>\r\nSubject: greetings\r\n\r\nnothing to see\r\n";
    TempFile file(message);
    ScanRequest request = RequestFor(file.Buffer());
    const std::string path = file.Path();

    void* context = services.CreateScanContext(1);
    EXPECT_EQ(services.Scan(context, &request), 0);
    services.ReleaseScanContext(context);
    EXPECT_EQ(file.Read(), message);
    EXPECT_EQ(std::string(request.path), path);
    EXPECT_EQ(services.Scans(), 1);
    EXPECT_EQ(services.Detections(), 0);
    ASSERT_EQ(m_captured.lines.size(), 1u);
    const std::string& line = m_captured.lines[0];
    // The message by its Message-ID, not by the file that held it, and
    // nothing else of its header.
    EXPECT_NE(line.find("dodarar: scan <clean.1@b>: " + std::to_string(message.size()) + " bytes, clean, built-in, "),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find(path), std::string::npos) << line;
    EXPECT_EQ(line.find("greetings"), std::string::npos) << line;
    // In tenths of a millisecond: a small scan does not read as 0 ms.
    EXPECT_TRUE(EndsWithTenthsOfMs(line)) << line;
}

// The result is 0 as for a clean message, because the module is to deliver the file, now holding
// the notice. A null context is accepted too.
TEST_F(ScanEntry, RewritesAnInfectedMessageInPlace)
{
    HostServices services(HostSettings{}, m_captured.Sink());
    const std::string message = "From: a@b\r\nTo: c@d\r\nDate: today\r\nSubject: hi\r\n\r\n" + Eicar() + "\r\n";
    TempFile file(message);
    ScanRequest request = RequestFor(file.Buffer());
    const std::string path = file.Path();

    EXPECT_EQ(services.Scan(nullptr, &request), 0);
    const std::string delivered = file.Read();
    // Compares with the builder's own output, so this test depends on the reason text but not on
    // the layout of the notice.
    EXPECT_EQ(delivered, host::BuildReplacementMessage(message, "the built-in scanner found EICAR test file."));
    EXPECT_EQ(std::string(request.path), path);
    EXPECT_EQ(services.Detections(), 1);
    ASSERT_EQ(m_captured.lines.size(), 1u);
    EXPECT_NE(m_captured.lines[0].find("infected"), std::string::npos) << m_captured.lines[0];
    EXPECT_NE(m_captured.lines[0].find("replaced"), std::string::npos) << m_captured.lines[0];
}

// A link in place of the held file leads elsewhere: the notice is not
// written there, and the message is dropped rather than delivered.
TEST_F(ScanEntry, NeverWritesTheNoticeThroughALink)
{
    if (platform::PathSeparator() == '\\') GTEST_SKIP() << "links are made on POSIX only";
    HostServices services(HostSettings{}, m_captured.Sink());
    const std::string message = "From: a@b\r\nSubject: mine\r\n\r\n" + Eicar() + "\r\n";
    TempFile target(message);
    const std::string link = target.Path() + ".held";
    std::filesystem::create_symlink(target.Path(), link);
    std::vector<char> path(link.begin(), link.end());
    // Pads the path with NUL bytes to a 260-byte buffer, which also ends the string.
    path.resize(260, '\0');
    ScanRequest request = RequestFor(path.data());

    EXPECT_EQ(services.Scan(nullptr, &request), RARE_SCAN_RESULT_ERROR);
    EXPECT_EQ(target.Read(), message);
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // target, which must still be there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link is dropped";
    ASSERT_EQ(m_captured.lines.size(), 1u);
    // Not even read through: the scanner refuses the link first.
    EXPECT_NE(m_captured.lines[0].find("cannot read the file"), std::string::npos) << m_captured.lines[0];
    std::filesystem::remove(link);
}

// The inner block lets the temp file go before the scan, which leaves a path that names nothing. A
// null request must fail in the same way instead of crashing.
TEST_F(ScanEntry, FailsOnAFileThatCannotBeRead)
{
    HostServices services(HostSettings{}, m_captured.Sink());
    std::string missing;
    {
        TempFile file("x");
        missing = file.Path();
    }
    std::vector<char> path(missing.begin(), missing.end());
    path.resize(260, '\0');
    ScanRequest request = RequestFor(path.data());
    EXPECT_EQ(services.Scan(nullptr, &request), RARE_SCAN_RESULT_ERROR);
    EXPECT_EQ(services.Scan(nullptr, nullptr), RARE_SCAN_RESULT_ERROR);
    // At least one line, as the second call, with no request, may log or not. The first line
    // belongs to the missing file.
    ASSERT_GE(m_captured.lines.size(), 1u);
    EXPECT_NE(m_captured.lines[0].find("error (cannot read the file)"), std::string::npos) << m_captured.lines[0];
}

// A folder of the user's alone, removed with everything in it.
class OwnFolder {
public:
    OwnFolder()
    {
        char system[260] = {};
        // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(platform::SystemTempDirectory(system, sizeof(system)));
        EXPECT_TRUE(platform::MakeUniquePrivateDirectory(std::string(system) + "quarantine-", &m_path));
    }
    ~OwnFolder()
    {
        std::error_code ignored;
        // The overload with an error code does not throw on a file system error, which a
        // destructor must not do.
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        // With an error code, a folder that cannot be opened gives the end iterator and so an
        // empty list.
        for (auto it = std::filesystem::directory_iterator(m_path, ignored); it != std::filesystem::directory_iterator();
             ++it) {
            names.push_back(it->path().filename().string());
        }
        // The order of a directory iterator is unspecified, so the names are sorted to give a
        // stable result.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) const
    {
        // Binary mode keeps CR LF as it is on Windows, so that the content can be compared with
        // the original message.
        std::ifstream in(m_path + platform::PathSeparator() + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};

// Scans one message three times and expects three separate copies, each equal to the original,
// while the scanned files hold the notice.
TEST_F(ScanEntry, KeepsEachInfectedMessageInTheQuarantineBeforeTheNotice)
{
    OwnFolder quarantine;
    HostSettings settings;
    // Given with a trailing separator here and without one in the test of failed copies. The log
    // must show the path with a single separator either way, as the full name below is built with
    // one.
    settings.quarantineDirectory = quarantine.Path() + platform::PathSeparator();
    HostServices services(settings, m_captured.Sink());
    const std::string message = "From: a@b\r\nMessage-ID: <x1/y@example.org>\r\nSubject: hi\r\n\r\n" + Eicar() +
                                "\r\n" + std::string(200000, 'z') + "\r\n";
    // The same message three times: same Message-ID, maybe the same moment.
    for (int i = 0; i < 3; ++i) {
        TempFile file(message);
        ScanRequest request = RequestFor(file.Buffer());
        EXPECT_EQ(services.Scan(nullptr, &request), 0);
        EXPECT_EQ(file.Read(), host::BuildReplacementMessage(message, "the built-in scanner found EICAR test file."));
    }
    const std::vector<std::string> names = quarantine.Names();
    ASSERT_EQ(names.size(), 3u);
    ASSERT_EQ(m_captured.lines.size(), 3u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // The slash in the id "x1/y" has become an underscore, so the copy stays in the folder
        // itself.
        EXPECT_NE(name.find("-x1_y@example.org"), std::string::npos) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".eml") << name;
        // A plain comparison keeps 200 KB of text out of the failure message, which EXPECT_EQ
        // would print.
        EXPECT_TRUE(quarantine.Read(name) == message) << name;
        const std::string full = quarantine.Path() + platform::PathSeparator() + name;
        if (platform::PathSeparator() == '/') {
            // Mode 0600: a copy holds private mail, so other users get no access.
            EXPECT_EQ(std::filesystem::status(full).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << name;
        }
        // Looks for each name in all lines instead of pairing them by index. With equal times
        // "id-2.eml" sorts before "id.eml", because "-" comes before ".", so the sorted names need
        // not follow the order of the scans.
        bool named = false;
        for (const std::string& line : m_captured.lines) {
            named = named || line.find("infected (EICAR test file), quarantined as " + full + ", replaced, built-in") !=
                                 std::string::npos;
        }
        EXPECT_TRUE(named) << full << "\n" << m_captured.lines[i];
    }
}

// A taken name, also one taken by a link, is never written: the next
// number is.
TEST(QuarantineFile, TakesTheNextNumberForATakenName)
{
    OwnFolder folder;
    const std::string base = folder.Path() + platform::PathSeparator() + "20270101-000000-000-id";
    const std::string target = folder.Path() + platform::PathSeparator() + "target";
    std::ofstream(target) << "untouched";
    if (platform::PathSeparator() == '/') {
        std::filesystem::create_symlink(target, base + ".eml");
    } else {
        std::ofstream(base + ".eml") << "taken";
    }
    std::ofstream(base + "-2.eml") << "taken";
    std::string name;
    std::FILE* file = host::CreateQuarantineFile(base, &name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(name, base + "-3.eml");
    EXPECT_GE(std::fputs("kept", file), 0);
    // Closed before the checks, as the text may still be in the stream's buffer until then.
    std::fclose(file);
    EXPECT_EQ(folder.Read("target"), "untouched");
    EXPECT_EQ(folder.Read("20270101-000000-000-id-2.eml"), "taken");
    // The target, the two taken names and the new file. A fifth entry would mean that a failed
    // attempt left something behind.
    EXPECT_EQ(folder.Names().size(), 4u);
    // No folder: no file, and no endless search.
    EXPECT_EQ(host::CreateQuarantineFile(folder.Path() + platform::PathSeparator() + "gone" +
                                             platform::PathSeparator() + "x",
                                         &name),
              nullptr);
}

// Without a copy the message is not replaced: it is dropped, so that it
// stays on the server, and the scan line says why.
TEST_F(ScanEntry, AMessageThatCannotBeKeptIsDroppedNotReplaced)
{
    namespace fs = std::filesystem;
    enum class Put { Nothing, File, OpenFolder, Link };
    struct Case {
        const char* what;
        Put put;
        bool posixOnly;
    } cases[] = {
        {"the folder went away", Put::Nothing, false},
        {"a file in its place", Put::File, false},
        {"opened to others", Put::OpenFolder, true},
        {"a link in its place", Put::Link, true},
    };
    const bool posix = platform::PathSeparator() == '/';
    for (const Case& c : cases) {
        if (c.posixOnly && !posix) continue;
        SCOPED_TRACE(c.what);
        // A new parent for each case, so what one case puts in the folder's place does not reach
        // the next.
        OwnFolder parent;
        const std::string folder = parent.Path() + platform::PathSeparator() + "kept";
        const std::string elsewhere = parent.Path() + platform::PathSeparator() + "elsewhere";
        ASSERT_TRUE(fs::create_directory(elsewhere));
        HostSettings settings;
        settings.quarantineDirectory = folder;
        // The fixture's capture lives through all cases, and the check below expects exactly one
        // line.
        m_captured.lines.clear();
        HostServices services(settings, m_captured.Sink());
        switch (c.put) {
        case Put::Nothing:
            break;
        case Put::File:
            std::ofstream(folder) << "x";
            break;
        case Put::OpenFolder:
            ASSERT_TRUE(fs::create_directory(folder));
            fs::permissions(folder, fs::perms::all);
            break;
        case Put::Link:
            fs::create_directory_symlink(elsewhere, folder);
            break;
        }
        const std::string message = "From: a@b\r\nSubject: hi\r\n\r\n" + Eicar() + "\r\n";
        TempFile file(message);
        const std::string path = file.Path();
        ScanRequest request = RequestFor(file.Buffer());

        EXPECT_EQ(services.Scan(nullptr, &request), RARE_SCAN_RESULT_ERROR);
        EXPECT_FALSE(platform::PathExists(path.c_str())) << "the module must find no file to deliver";
        // Counted as a detection although the message could not be kept: the counter follows the
        // verdict, not what became of the file.
        EXPECT_EQ(services.Detections(), 1);
        ASSERT_EQ(m_captured.lines.size(), 1u);
        EXPECT_NE(m_captured.lines[0].find("infected (EICAR test file), not quarantined ("), std::string::npos)
            << m_captured.lines[0];
        EXPECT_NE(m_captured.lines[0].find("), dropped, built-in, "), std::string::npos) << m_captured.lines[0];
        // Stays empty in all cases; with the link it shows that no copy went through to the folder
        // behind it.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (c.put == Put::OpenFolder) {
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}

// Through the scan entry, with the file the module holds: the folded 63 KB
// subject with the test string reaches the client in no form.
TEST_F(ScanEntry, TheNoticeCarriesNothingOfALongFoldedSubject)
{
    HostServices services(HostSettings{}, m_captured.Sink());
    for (const bool atFront : {false, true}) {
        std::string subject = "Subject: ";
        if (atFront) subject += Eicar();
        while (subject.size() < 63 * 1024) subject += "\r\n\tfiller words";
        if (!atFront) subject += "\r\n " + Eicar();
        const std::string message = "From: a@b\r\n" + subject + "\r\nTo: c@d\r\n\r\nbody\r\n";
        TempFile file(message);
        ScanRequest request = RequestFor(file.Buffer());
        EXPECT_EQ(services.Scan(nullptr, &request), 0);
        const std::string notice = file.Read();
        EXPECT_FALSE(host::ContainsTestVirus(notice)) << atFront;
        // Over 63 KB of subject must shrink to a notice below 1200 bytes.
        EXPECT_LT(notice.size(), 1200u) << atFront;
        // Also pins the order of the fields: To comes before Subject in the notice, although it
        // follows it in the message.
        EXPECT_NE(notice.find("From: a@b\r\nTo: c@d\r\nSubject: [removed]"), std::string::npos) << notice;
    }
}

// The same through the scan entry, the notice judged by the active engine
// through the file the module holds.
TEST_F(ScanEntry, NoNoticeCarriesTheTestStringFromRandomHeaders)
{
    HostServices services(HostSettings{}, nullptr);
    RandomHeaders random(7);
    const int runs = 400;
    for (int run = 0; run < runs; ++run) {
        // Infected in the body too: a header whose test string is cut by
        // what the notice drops is then judged as well.
        const std::string message = random.NextMessage() + Eicar() + "\r\n";
        TempFile file(message);
        ScanRequest request = RequestFor(file.Buffer());
        ASSERT_EQ(services.Scan(nullptr, &request), 0) << "run " << run;
        const std::string notice = file.Read();
        ASSERT_FALSE(host::ContainsTestVirus(notice)) << "run " << run << ":\n" << message.substr(0, 2000);
        ASSERT_NE(notice.find("Reason: the built-in scanner found EICAR test file."), std::string::npos) << "run " << run;
        ExpectShortLines(notice, static_cast<std::size_t>(run));
    }
    EXPECT_EQ(services.Detections(), runs);
}

// The first half shows that the delay takes place, the second that a stop ends it. The file is
// clean and so is not rewritten, which lets the same request serve all three scans.
TEST_F(ScanEntry, PausesForTheScanDelayUnlessCancelled)
{
    HostSettings settings;
    settings.scanDelayMs = 300;
    HostServices services(settings, nullptr);
    TempFile file("Subject: x\r\n\r\nbody\r\n");
    ScanRequest request = RequestFor(file.Buffer());

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(services.Scan(nullptr, &request), 0);
    // Ten milliseconds less than the delay, as room for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));

    // A long pause is cut short by a stop, and stays cut afterwards.
    HostSettings slow;
    slow.scanDelayMs = 60000;
    HostServices stopping(slow, nullptr);
    started = std::chrono::steady_clock::now();
    // The async policy forces a thread of its own. With the default policy the scan could be put
    // off until get, and then no pause would be running when the stop comes.
    auto scan = std::async(std::launch::async, [&] { return stopping.Scan(nullptr, &request); });
    // Gives the scan time to reach its pause. If it is slower than that the test still holds,
    // because a stop also applies to pauses that begin later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopping.CancelScanDelays();
    EXPECT_EQ(scan.get(), 0);
    // Starts after the stop and must not wait at all. Either pause would take 60 seconds if left
    // alone, so the bound of 20 below tells a cut pause from a full one even on a slow machine.
    EXPECT_EQ(stopping.Scan(nullptr, &request), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

} // namespace
