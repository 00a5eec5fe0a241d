// Text services on POSIX, where the narrow code page is UTF-8.
#include "platform/Text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Compares, converts and formats UTF-8 text without keeping state between calls. EqualIgnoreCase
// folds only A to Z through FoldAscii, so the bytes of other characters must match exactly.
// AnsiToUtf16 steps through its input with DecodeOne, which uses at least one byte per call, so
// malformed text yields U+FFFD and the loop still moves on.
unsigned char FoldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

constexpr char16_t kReplacement = 0xFFFD;

// One UTF-8 sequence from text[0..length): the code point, or U+FFFD for the
// longest invalid prefix, with the bytes it used.
char32_t DecodeOne(const unsigned char* text, std::size_t length, std::size_t* used)
{
    const unsigned char lead = text[0];
    *used = 1;
    if (lead < 0x80) return lead;

    std::size_t need;
    // These bounds narrow only the first trail byte; the loop widens them again after it. E0 80
    // therefore fails at its second byte, with one byte used.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;    // overlong
        if (lead == 0xED) high = 0x9F;   // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;    // overlong
        if (lead == 0xF4) high = 0x8F;   // beyond U+10FFFF
    } else {
        return kReplacement;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // A sequence cut off by the end of the text, such as E2 82, gives one U+FFFD for both
        // bytes.
        if (i >= length || text[i] < low || text[i] > high) return kReplacement;
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        value = (value << 6) | (text[i] & 0x3F);
        *used = i + 1;
        low = 0x80;
        high = 0xBF;
    }
    return value;
}

} // namespace

bool EqualIgnoreCase(const char* a, int aLength, const char* b, int bLength)
{
    // A negative length means the text ends at its zero byte.
    const std::size_t lengthA = aLength < 0 ? std::strlen(a) : static_cast<std::size_t>(aLength);
    const std::size_t lengthB = bLength < 0 ? std::strlen(b) : static_cast<std::size_t>(bLength);
    if (lengthA != lengthB) return false;
    for (std::size_t i = 0; i < lengthA; ++i) {
        if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool IsTrailByte(const unsigned char* text, std::size_t index)
{
    return (text[index] & 0xC0) == 0x80;
}

int AnsiToUtf16(const char* text, int length, char16_t* out, int capacity)
{
    if (text == nullptr || out == nullptr || length == 0 || length < -1 || capacity <= 0) {
        errno = EINVAL;
        return 0;
    }
    // With -1 the terminator is converted too, so the output is terminated if it fits; an explicit
    // length adds none.
    const std::size_t total = length < 0 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    int written = 0;
    std::size_t at = 0;
    while (at < total) {
        std::size_t used;
        char32_t code = DecodeOne(bytes + at, total - at, &used);
        if (code >= 0x10000) {
            // A supplementary character is a surrogate pair; never half of one.
            if (capacity - written < 2) break;
            code -= 0x10000;
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            out[written++] = static_cast<char16_t>(0xD800 + (code >> 10));
            out[written++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            // A full buffer ends the conversion without an error; the result is the units written
            // so far.
            if (written == capacity) break;
            out[written++] = static_cast<char16_t>(code);
        }
        at += used;
    }
    return written;
}

FormatResult FormatTruncating(char* buffer, std::size_t size, const char* format, va_list args)
{
    if (buffer == nullptr || size == 0) return FormatResult::Failed;
    if (format == nullptr) {
        buffer[0] = '\0';
        return FormatResult::Failed;
    }
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return FormatResult::Failed;
    }
    // vsnprintf returns the length the whole text needs, without the terminator. In 8 bytes, 7
    // characters fit and 8 are cut to 7.
    return static_cast<std::size_t>(n) < size ? FormatResult::Fits : FormatResult::Truncated;
}

} // namespace platform
