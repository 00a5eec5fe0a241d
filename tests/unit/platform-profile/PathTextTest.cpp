/*
 * Checks file name extraction and the conversion of UTF-16 text to UTF-8 and ANSI. A successful
 * conversion returns the bytes written including the closing NUL, so 0 is left to mean failure.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "platform/ShellPath.h"
#include "platform/WideText.h"

namespace {

TEST(FindFileName, TextAfterTheLastSeparator)
{
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/work/main/Pop3Handler/Pop3Handle.cpp", "Pop3Handle.cpp"},
        {"lib/ProxySockets.cpp", "ProxySockets.cpp"},
        {"Utility.cpp", "Utility.cpp"},
        {"", ""},
        {"dir/sub/", "sub/"},
    };
    // A separator at the very end is not taken as the last one: "dir/sub/" gives "sub/", not an
    // empty name.
    for (const auto& c : cases) EXPECT_STREQ(platform::FindFileName(c.path), c.name) << c.path;
}

TEST(Utf16ToUtf8, EncodesEveryPlane)
{
    const struct {
        const char16_t* text;
        const char* utf8;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"caf\u00e9", "caf\xC3\xA9"},
        {u"\u20ac", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        char out[32];
        // With the buffer full of 'X', a conversion that forgets the NUL fails the string
        // comparison.
        std::memset(out, 'X', sizeof(out));
        const int n = platform::Utf16ToUtf8(c.text, out, sizeof(out));
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.utf8) + 1));
        EXPECT_STREQ(out, c.utf8);
    }
}

TEST(Utf16ToUtf8, TooSmallABufferFails)
{
    // "abc" needs four bytes with its NUL, one more than this.
    char out[3];
    EXPECT_EQ(platform::Utf16ToUtf8(u"abc", out, sizeof(out)), 0);
    EXPECT_EQ(platform::Utf16ToAnsi(u"abc", out, sizeof(out)), 0);
}

TEST(Utf16ToAnsi, AsciiIsUnchanged)
{
    char out[16];
    EXPECT_EQ(platform::Utf16ToAnsi(u"VedaDiz3", out, sizeof(out)), 9);
    EXPECT_STREQ(out, "VedaDiz3");
}

} // namespace
