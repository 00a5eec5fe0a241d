/*
 * Exercises the platform layer's text helpers: case-blind comparison, the trail-byte test,
 * conversion of narrow text to UTF-16 and formatting into a bounded buffer. Tables of inputs drive
 * the wider tests, with the failing row streamed into the message. The conversion tests check the
 * returned unit count as well as the contents, because counted input yields no terminator. Where a
 * capacity is tested, a '#' stands just behind it and has to survive the call.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform;

// A length of -1 takes the string up to its NUL, any other length counts bytes, so the "RETR
// 1\r\n" row with 4 compares only "RETR". Blanks are significant: "a b" and "ab" differ.
TEST(PlatformEqualIgnoreCaseTest, Table)
{
    struct Case {
        const char* a;
        int aLength;
        const char* b;
        int bLength;
        bool equal;
    };
    const Case cases[] = {
        {"RETR", 4, "retr", 4, true},
        {"ReTr", 4, "rEtR", 4, true},
        {"user", -1, "USER", -1, true},
        {"RETR 1\r\n", 4, "retr", 4, true},     // counted, not NUL-terminated
        {"RETR", 4, "RETX", 4, false},
        {"RET", 3, "RETR", 4, false},
        {"RETR", 4, "RET", 3, false},
        {"", 0, "", 0, true},
        {"TOP", 3, "", 0, false},
        {"uidl2", 5, "UIDL2", 5, true},
        {"a b", 3, "A B", 3, true},
        {"a b", 3, "ab", 2, false},
        {"\xE9t\xE9", 3, "\xE9T\xE9", 3, true},  // other bytes compared as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, EqualIgnoreCase(c.a, c.aLength, c.b, c.bLength)) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

TEST(PlatformIsTrailByteTest, AsciiHasNoTrailBytes)
{
    const unsigned char text[] = "C:\\Temp\\tpx1.tmp";
    // The bound i + 1 leaves out the terminating NUL, which sizeof counts as part of the array.
    for (size_t i = 0; i + 1 < sizeof text; ++i) EXPECT_FALSE(IsTrailByte(text, i)) << i;
}

TEST(PlatformAnsiToUtf16Test, AsciiConvertsUnitForUnit)
{
    char16_t out[16];
    ASSERT_EQ(6, AnsiToUtf16("RETR1", -1, out, 16)) << "the NUL is converted too";
    EXPECT_EQ(std::u16string(u"RETR1"), std::u16string(out));

    char16_t counted[16];
    // With a count of 4 the result is 4 units and no NUL is promised, so the comparison below has
    // to pass the length itself.
    ASSERT_EQ(4, AnsiToUtf16("RETR1", 4, counted, 16));
    EXPECT_EQ(std::u16string(u"RETR"), std::u16string(counted, 4));
}

TEST(PlatformAnsiToUtf16Test, IsCutToTheCapacity)
{
    char16_t out[8] = {};
    // The array holds 8 units but the call is told 3, so a write one unit too far lands on this
    // mark and still inside the array.
    out[3] = u'#';
    ASSERT_EQ(3, AnsiToUtf16("abcdef", -1, out, 3));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(out, 3));
    EXPECT_EQ(u'#', out[3]) << "wrote beyond the capacity";
}

TEST(PlatformAnsiToUtf16Test, NothingToConvertFails)
{
    char16_t out[4];
    EXPECT_EQ(0, AnsiToUtf16("abc", 0, out, 4));
}

// Only where the narrow code page is UTF-8 (the POSIX port).
TEST(PlatformAnsiToUtf16Test, Utf8DecodingTable)
{
    char16_t probe[4];
    // C3 A9 is U+00E9 in UTF-8, one unit. A code page with one byte per character would return two
    // units, and the table below would not apply.
    if (AnsiToUtf16("\xC3\xA9", 2, probe, 4) != 1 || probe[0] != 0xE9) GTEST_SKIP() << "the ANSI code page is not UTF-8";

    struct Case {
        const char* text;
        std::u16string expected;
    };
    // Malformed input is replaced, not refused. A byte that cannot start or continue a valid
    // sequence costs one U+FFFD and decoding resumes at the next byte, so E0 80 AF gives three. A
    // valid beginning that breaks off, as in E2 82 before x, gives a single U+FFFD and keeps the
    // x.
    const Case cases[] = {
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x93\xA7", u"\U0001F4E7"},             // supplementary: a surrogate pair
        {"a\x80z", u"a\uFFFDz"},                          // stray continuation byte
        {"a\xC3", u"a\uFFFD"},                            // sequence cut at the end
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                    // overlong lead
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},          // overlong three-byte
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
        {"\xE2\x82x", u"\uFFFDx"},                        // missing last byte
        {"\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases) {
        char16_t out[16];
        int n = AnsiToUtf16(c.text, static_cast<int>(std::strlen(c.text)), out, 16);
        EXPECT_EQ(c.expected, std::u16string(out, static_cast<size_t>(n))) << c.text;
    }

    char16_t cut[2];
    // The five bytes need three units: one for a and two for the pair. Capacity 2 leaves room for
    // only half the pair, so the result stops after the a.
    EXPECT_EQ(1, AnsiToUtf16("a\xF0\x9F\x93\xA7", 5, cut, 2)) << "half a surrogate pair was written";
}

// Turns a variable argument list into the va_list that FormatTruncating takes. The result is held
// in a local so that va_end runs before the return.
FormatResult Format(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatResult result = FormatTruncating(buffer, size, format, args);
    va_end(args);
    return result;
}

TEST(PlatformFormatTruncatingTest, BoundaryOfTheBuffer)
{
    struct Case {
        size_t textLength;
        size_t size;
        FormatResult result;
    };
    // The size includes the NUL: 255 characters fit into 256 and 256 do not, and a buffer of 1
    // holds only the empty text.
    const Case cases[] = {
        {255, 256, FormatResult::Fits},
        {256, 256, FormatResult::Truncated},
        {1000, 256, FormatResult::Truncated},
        {0, 1, FormatResult::Fits},
        {1, 1, FormatResult::Truncated},
    };
    for (const Case& c : cases) {
        const std::string text(c.textLength, 'm');
        std::vector<char> buffer(c.size + 1, '#');
        EXPECT_EQ(c.result, Format(buffer.data(), c.size, "%s", text.c_str())) << c.textLength << " into " << c.size;
        // Truncation keeps the leading size - 1 characters and still terminates them: 1000 into
        // 256 leaves 255 and a NUL.
        const size_t kept = std::min(c.textLength, c.size - 1);
        EXPECT_EQ(text.substr(0, kept), std::string(buffer.data())) << c.textLength << " into " << c.size;
        EXPECT_EQ('#', buffer[c.size]) << "wrote beyond the buffer";
    }
}

TEST(PlatformFormatTruncatingTest, FormatsArgumentsAndRejectsANullFormat)
{
    char buffer[64];
    ASSERT_EQ(FormatResult::Fits, Format(buffer, sizeof buffer, "[%s] %d/%u %c", "CProxySockets", -11, 42u, 'x'));
    EXPECT_STREQ("[CProxySockets] -11/42 x", buffer);

    // A non-zero first byte beforehand proves that the failing call itself empties the buffer.
    buffer[0] = 'z';
    EXPECT_EQ(FormatResult::Failed, Format(buffer, sizeof buffer, nullptr));
    EXPECT_EQ('\0', buffer[0]);
}

} // namespace
