/*
 * Feeds scripted pieces of text to parsers for POP3 commands, POP3 responses and mail lines, and
 * checks after each piece which keyword id was found and whether the line has ended. Input arrives
 * cut at arbitrary points, so the parser under test carries state from one ParseLine call to the
 * next, and Reset drops it. Scripted cases go through one helper that shares a parser between
 * them; the cutting test builds fresh parsers and compares split input with whole input. Keyword
 * tables and the stateless line-end search are checked directly.
 */
#include "Pop3Handler/LineParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// One piece and what ParseLine must say about it.
struct Step {
    // May be empty or hold NUL bytes, so its size goes to the parser explicitly.
    Bytes piece;
    // 0 while no keyword matches. It can be settled before the line ends: "RETR 1" already gives 6
    // with ended false.
    int id;
    bool ended;
};

// Steps continue one another: "RE" gives 0, then "TR 1\r\n" gives 6 because the parser still holds
// the first two letters.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

std::string Show(const Bytes& bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c == '\r') out += "<CR>";
        else if (c == '\n') out += "<LF>";
        else if (c == '\0') out += "<NUL>";
        else out += c;
    }
    return out;
}

// The Reset before each case matters because some cases stop in mid-line, such as the lone dot in
// MailLines, and their state would otherwise run into the next case.
void RunCases(CLineParser& parser, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        parser.Reset();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // No step expects -1, so a ParseLine that leaves id unset fails the check.
            int id = -1;
            const bool ended = parser.ParseLine(step.piece.data(), static_cast<int>(step.piece.size()), id);
            EXPECT_EQ(step.id, id) << c.name << ", piece " << i << " \"" << Show(step.piece) << "\"";
            EXPECT_EQ(step.ended, ended) << c.name << ", piece " << i << " \"" << Show(step.piece) << "\"";
        }
    }
}

// The blank or CR LF after a word is part of the keyword. That is what separates LIST with an
// argument (5) from LIST alone (13), and why "RETR\r\n" and "QUIT \r\n" match nothing in
// Pop3Commands.
TEST(LineParserTest, TablesHoldTheKeywordsInOrder)
{
    struct Expected {
        std::unique_ptr<CLineParser> parser;
        std::vector<std::pair<std::string, int>> rows;
    };
    Expected tables[3];
    tables[0] = {std::make_unique<CPop3Command>(),
                 {{"USER ", 1}, {"PASS ", 2}, {"QUIT\r\n", 3}, {"STAT\r\n", 4}, {"LIST ", 5}, {"LIST\r\n", 13},
                  {"RETR ", 6}, {"DELE ", 7}, {"NOOP\r\n", 8}, {"RSET\r\n", 9}, {"TOP ", 10}, {"UIDL ", 11},
                  {"UIDL\r\n", 14}, {"APOP ", 12}}};
    tables[1] = {std::make_unique<CPop3Response>(), {{"+OK ", 1}, {"+OK\r\n", 1}, {"-ERR ", 2}, {"-ERR\r\n", 2}}};
    // The single dot is a prefix of both rows before it, yet MailLines expects "..x" to give 1 and
    // ".\r\n" to give 2.
    tables[2] = {std::make_unique<CMailLine>(), {{"..", 1}, {".\r\n", 2}, {".", 3}}};

    for (const Expected& table : tables) {
        const KeywordEntry* pTable = nullptr;
        const int count = table.parser->GetKeywordTable(pTable);
        // Must stop the test on a mismatch, since the loop below indexes both tables by count.
        ASSERT_EQ(static_cast<int>(table.rows.size()), count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(table.rows[i].first, pTable[i].keyword) << "row " << i;
            EXPECT_EQ(table.rows[i].second, pTable[i].id) << "row " << i;
        }
    }
}

TEST(LineParserTest, Pop3Commands)
{
    CPop3Command parser;
    // The id stays 0 until the keyword's last byte: "LIST", then "\r", then "\n" gives 0, 0, 13. A
    // CR at the end of a piece is remembered for an LF that opens the next, but a NUL between them
    // breaks the pair. NUL pieces are built with a length, as a plain literal would stop at the
    // NUL and give an empty string.
    RunCases(parser, {
        {"user", {{"USER alice\r\n", 1, true}}},
        {"pass", {{"PASS secret\r\n", 2, true}}},
        {"quit", {{"QUIT\r\n", 3, true}}},
        {"stat", {{"STAT\r\n", 4, true}}},
        {"list one", {{"LIST 2\r\n", 5, true}}},
        {"list all", {{"LIST\r\n", 13, true}}},
        {"retr", {{"RETR 1\r\n", 6, true}}},
        {"retr lower case", {{"retr 1\r\n", 6, true}}},
        {"retr mixed case", {{"rEtR 1\r\n", 6, true}}},
        {"dele", {{"DELE 1\r\n", 7, true}}},
        {"noop", {{"NOOP\r\n", 8, true}}},
        {"rset", {{"RSET\r\n", 9, true}}},
        {"top", {{"TOP 1 10\r\n", 10, true}}},
        {"uidl one", {{"UIDL 2\r\n", 11, true}}},
        {"uidl all", {{"UIDL\r\n", 14, true}}},
        {"apop", {{"APOP u 0123\r\n", 12, true}}},
        {"quit with a blank matches nothing", {{"QUIT \r\n", 0, true}}},
        {"retr without argument", {{"RETR\r\n", 0, true}}},
        {"unknown command", {{"CAPA\r\n", 0, true}}},
        {"blank line", {{"\r\n", 0, true}}},
        {"only the first line of a piece is seen", {{"USER a\r\nPASS b\r\n", 1, true}}},
        {"piece without line end", {{"RETR 1", 6, false}, {"\r\n", 6, true}}},
        {"split inside the keyword", {{"RE", 0, false}, {"TR 1\r\n", 6, true}}},
        {"split inside CR LF", {{"RETR 1\r", 6, false}, {"\n", 6, true}}},
        {"decided once the keyword is complete", {{"LIST", 0, false}, {"\r", 0, false}, {"\n", 13, true}}},
        {"list decided by the blank", {{"LIST", 0, false}, {" 2\r\n", 5, true}}},
        {"byte by byte", {{"r", 0, false}, {"E", 0, false}, {"t", 0, false}, {"R", 0, false},
                          {" ", 6, false}, {"7", 6, false}, {"\r", 6, false}, {"\n", 6, true}}},
        {"one LF at the start of a line is no line end", {{"\n", 0, false}, {"\r\n", 0, true}}},
        {"an empty piece changes nothing", {{"", 0, false}, {"RETR 1\r\n", 6, true}}},
        {"the keyword must start the line", {{"XRETR 1\r\n", 0, true}}},
        {"a long start hides a later keyword", {{"XXXXXXXXXXXX", 0, false}, {"RETR 1\r\n", 0, true}}},
        {"NUL at the start is part of the line", {{Bytes("\0", 1), 0, false}, {"RETR 1\r\n", 0, true}}},
        {"CR then NUL then LF is no line end",
         {{"NOOP\r", 0, false}, {Bytes("\0", 1), 0, false}, {"\n", 0, false}, {"\r\n", 0, true}}},
    });
}

// A finished line must clear the state without a Reset. After "PA" and "SS x\r\n" give 2, a second
// "SS x\r\n" must give 0; a leftover "PA" would make it 2 again.
TEST(LineParserTest, NothingOfALineOutlivesIt)
{
    CPop3Command parser;
    RunCases(parser, {
        {"password then retrieval",
         {{"PASS se", 2, false}, {"cret\r\n", 2, true}, {"RETR 1\r\n", 6, true}, {"QU", 0, false}, {"IT\r\n", 3, true}}},
        {"an unmatched start is forgotten", {{"PA", 0, false}, {"SS x\r\n", 2, true}, {"SS x\r\n", 0, true}}},
    });

    // Reset drops a half-seen line.
    int id = -1;
    parser.Reset();
    EXPECT_FALSE(parser.ParseLine("PASS sec", 8, id));
    EXPECT_EQ(2, id);
    parser.Reset();
    EXPECT_FALSE(parser.ParseLine("ret", 3, id));
    EXPECT_EQ(0, id);
    // Continues the "ret" line, so the id is of no interest here; the call leaves a trailing CR
    // for the next Reset to drop.
    EXPECT_FALSE(parser.ParseLine("NOOP\r", 5, id));
    parser.Reset();
    EXPECT_FALSE(parser.ParseLine("\n", 1, id)) << "the saved CR must be gone";
    EXPECT_EQ(0, id);
}

// "+OKAY" gives 0 because "+OK" counts only with a blank or CR LF behind it. Unlike LIST, both
// forms share one id.
TEST(LineParserTest, Pop3Responses)
{
    CPop3Response parser;
    RunCases(parser, {
        {"positive", {{"+OK 2 320\r\n", 1, true}}},
        {"positive bare", {{"+OK\r\n", 1, true}}},
        {"negative", {{"-ERR no such message\r\n", 2, true}}},
        {"negative bare", {{"-ERR\r\n", 2, true}}},
        {"lower case", {{"+ok \r\n", 1, true}}},
        {"okay is not ok", {{"+OKAY\r\n", 0, true}}},
        {"other line", {{"* hello\r\n", 0, true}}},
        {"a candidate shorter than the keyword", {{"+O", 0, false}, {"K\r\n", 1, true}}},
        {"status line with CR LF split over chunks", {{"+OK 120 octets\r", 1, false}, {"\n", 1, true}}},
    });
}

TEST(LineParserTest, MailLines)
{
    // Here the cut can change the id. "..x\r\n" in one piece gives 1, but "." alone gives 3 at
    // once, and the line keeps 3 even when the next piece brings a second dot.
    CMailLine parser;
    RunCases(parser, {
        {"two dots", {{"..x\r\n", 1, true}}},
        {"termination", {{".\r\n", 2, true}}},
        {"one dot", {{".x\r\n", 3, true}}},
        {"dot inside", {{"x.\r\n", 0, true}}},
        {"three dots", {{"...\r\n", 1, true}}},
        {"a lone dot with nothing pending", {{".", 3, false}}},
        {"a lone dot keeps its id", {{".", 3, false}, {".x\r\n", 3, true}}},
        {"empty line", {{"\r\n", 0, true}}},
    });
}

// A line cut in two anywhere gets the id and the end it gets in one piece.
TEST(LineParserTest, TwoPiecesAgreeWithOne)
{
    const std::vector<Bytes> lines = {"USER a\r\n", "PASS b c\r\n", "QUIT\r\n", "STAT\r\n", "LIST 1\r\n", "LIST\r\n",
                                      "RETR 12\r\n", "DELE 3\r\n", "NOOP\r\n", "RSET\r\n", "TOP 1 2\r\n",
                                      "UIDL 4\r\n", "UIDL\r\n", "APOP a b\r\n", "QUIT \r\n", "retr 9\r\n"};
    for (const Bytes& line : lines) {
        CPop3Command whole;
        int wholeId = -1;
        ASSERT_TRUE(whole.ParseLine(line.data(), static_cast<int>(line.size()), wholeId));
        // Both pieces are non-empty, and the last cut falls between CR and LF, so the first piece
        // can never end the line.
        for (std::size_t cut = 1; cut < line.size(); ++cut) {
            CPop3Command parser;
            int id = -1;
            // The id after the first piece is not compared, as it depends on the cut: for "RETR
            // 12\r\n" it is 0 up to cut 4 and 6 from cut 5.
            EXPECT_FALSE(parser.ParseLine(line.data(), static_cast<int>(cut), id)) << Show(line) << " cut " << cut;
            EXPECT_TRUE(parser.ParseLine(line.data() + cut, static_cast<int>(line.size() - cut), id))
                << Show(line) << " cut " << cut;
            EXPECT_EQ(wholeId, id) << Show(line) << " cut " << cut;
        }
    }
}

// The expected value is the offset just behind the first line end that has data after it, or -1.
// "ab\r\ncd" gives 4, while "abc\r\n" gives -1 because nothing follows. A bare LF counts only as
// the very first byte: "\nxyz" gives 1, but "a\nb\r\nc" skips to 5.
TEST(LineParserTest, FindLineEnd)
{
    const struct {
        Bytes data;
        int expected;
    } cases[] = {
        {"abc\r\n", -1},   {"ab\r\ncd", 4},   {"\nxyz", 1},      {"", -1},        {"\n", 1},
        {"\r\n", -1},      {"\r\n\r\n", 2},   {"a\rb\r\nc", 5},  {"abc\r", -1},   {"\r", -1},
        {"a\r\r\nb", 4},   {"a\nb\r\nc", 5},  {"x\r\n\n", 3},    {Bytes("\0\r\n.", 4), 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, FindLineEnd(c.data.data(), static_cast<int>(c.data.size()))) << Show(c.data);
    // A null pointer must give -1 even with a positive length.
    EXPECT_EQ(-1, FindLineEnd(nullptr, 4));
}

} // namespace
