/*
 * Converts zero-terminated UTF-16 text to UTF-8 in the caller's buffer; the second entry point
 * delegates to the first, so both give the same bytes. The returned count includes the terminating
 * zero, so 0 means failure, with errno telling why.
 */
#include "platform/WideText.h"

#include <cerrno>
#include <cstdint>

namespace platform {

int Utf16ToUtf8(const char16_t* text, char* out, int capacity)
{
    if (text == nullptr || out == nullptr || capacity <= 0) {
        errno = EINVAL;
        return 0;
    }
    int written = 0;
    auto put = [&](unsigned char byte) {
        if (written >= capacity) return false;
        out[written++] = static_cast<char>(byte);
        return true;
    };
    for (std::size_t i = 0;; ++i) {
        std::uint32_t c = text[i];
        // Reading text[i + 1] stays inside the text: c is not zero here, so the next unit is at
        // worst the terminator.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate becomes U+FFFD; the conversion goes on.
            c = 0xFFFD;
        }
        bool ok;
        if (c < 0x80) {
            ok = put(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            ok = put(static_cast<unsigned char>(0xC0 | (c >> 6))) && put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            ok = put(static_cast<unsigned char>(0xE0 | (c >> 12))) &&
                 put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F))) &&
                 put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            ok = put(static_cast<unsigned char>(0xF0 | (c >> 18))) &&
                 put(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F))) &&
                 put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F))) &&
                 put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
        // Bytes already stored stay in out, without a terminator.
        if (!ok) {
            errno = ENOBUFS;
            return 0;
        }
        // Tested after the write, so the terminator is stored and counted: "A" returns 2.
        if (c == 0) return written;
    }
}

int Utf16ToAnsi(const char16_t* text, char* out, int capacity)
{
    return Utf16ToUtf8(text, out, capacity);
}

} // namespace platform
