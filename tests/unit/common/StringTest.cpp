/*
 * Exercises FormatString: output lengths around its buffer sizes, mixed arguments, and the two
 * failures it raises, a format that cannot be applied and a null format. Failures arrive as
 * pointers to exceptions, which the catching test hands to CodeOf for checking and deletion. In
 * both failure tests the output string starts as "old" and must end up empty.
 */
#include "Common/srclib/RiVevo_String.h"

#include <cstdarg>
#include <cwchar>
#include <gtest/gtest.h>

#include "Common/srclib/Exception.h"
#include "platform/Text.h"

namespace {

TEST(FormatString, HoldsOutputsOfAnySize)
{
    // 255 fits the first buffer; 256 and 600 need it to grow (600: 256, 512, 768).
    for (std::size_t size : {0u, 1u, 255u, 256u, 511u, 512u, 600u, 5000u}) {
        const std::string expected(size, 'x');
        // Old content shows that the result replaces the string instead of being appended; size 0
        // must leave it empty.
        std::string out = "old";
        EXPECT_TRUE(VaDadavu::FormatString(out, "%s", expected.c_str()));
        EXPECT_EQ(out, expected) << "size " << size;
    }
}

TEST(FormatString, FormatsArguments)
{
    std::string out;
    VaDadavu::FormatString(out, "%u|%d|%s|%04x", 7u, -3, "ab", 0x1fu);
    EXPECT_EQ(out, "7|-3|ab|001f");
}

// Takes ownership: the exception is deleted here, so the caller must not touch it afterwards. The
// code is copied out first for that reason.
int CodeOf(VaDadavu::String::Exception* e)
{
    const int code = e->Code();
    EXPECT_EQ(e->Source(), "..\\..\\..\\Common\\srclib\\RiVevo_String");
    delete e;
    return code;
}

// Whether the platform's formatter fails on the format and arguments.
bool FormatterFails(const char* format, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, format);
    const platform::FormatResult result = platform::FormatTruncating(buffer, sizeof(buffer), format, args);
    va_end(args);
    return result == platform::FormatResult::Failed;
}

TEST(FormatString, AFormatThatCannotBeAppliedRaisesInsteadOfGrowing)
{
    // A wide character that has no 8-bit form in the "C" locale.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0x100), 0};
    // Asks the formatter itself at run time, because one that can convert the character gives no
    // failure to observe.
    if (!FormatterFails("%ls", unconvertible)) GTEST_SKIP() << "this target's formatter converts any wide text";
    std::string out = "old";
    try {
        VaDadavu::FormatString(out, "%ls", unconvertible);
        FAIL() << "no exception; got " << out.size() << " bytes";
    } catch (VaDadavu::String::Exception* e) {
        EXPECT_EQ(CodeOf(e), VaDadavu::ErrorCode::InvalidData);
    }
    EXPECT_TRUE(out.empty());
}

TEST(FormatString, ANullFormatRaises)
{
    std::string out = "old";
    try {
        VaDadavu::FormatString(out, nullptr);
        FAIL() << "no exception";
    } catch (VaDadavu::String::Exception* e) {
        EXPECT_EQ(CodeOf(e), VaDadavu::ErrorCode::BadArguments);
    }
    EXPECT_TRUE(out.empty());
}

} // namespace
