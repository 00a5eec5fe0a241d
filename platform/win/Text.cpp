// Text services: the Win32 and CRT calls of the system's ANSI code page.
#include <windows.h>
#include <mbstring.h>

#include <cstdio>
#include <vector>

#include "platform/Text.h"

namespace platform {

static_assert(sizeof(char16_t) == sizeof(WCHAR), "UTF-16 units");

bool EqualIgnoreCase(const char* a, int aLength, const char* b, int bLength)
{
    return CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, a, aLength, b, bLength) == CSTR_EQUAL;
}

bool IsTrailByte(const unsigned char* text, std::size_t index)
{
    return _ismbstrail(text, text + index) != 0;
}

int AnsiToUtf16(const char* text, int length, char16_t* out, int capacity)
{
    if (text == nullptr || out == nullptr || capacity <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WCHAR* wide = reinterpret_cast<WCHAR*>(out);
    int written = MultiByteToWideChar(CP_ACP, 0, text, length, wide, capacity);
    if (written != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return written;

    // Too long for the output: convert it whole, then keep what fits.
    int needed = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (needed <= 0) return 0;
    std::vector<WCHAR> all(static_cast<std::size_t>(needed));
    if (MultiByteToWideChar(CP_ACP, 0, text, length, all.data(), needed) != needed) return 0;
    int keep = capacity;
    if (all[static_cast<std::size_t>(keep) - 1] >= 0xD800 && all[static_cast<std::size_t>(keep) - 1] <= 0xDBFF) --keep;
    for (int i = 0; i < keep; ++i) wide[i] = all[static_cast<std::size_t>(i)];
    return keep;
}

FormatResult FormatTruncating(char* buffer, std::size_t size, const char* format, va_list args)
{
    // _vsnprintf_s(_TRUNCATE) semantics through MinGW's own formatter: the
    // CRT's _vsnprintf_s sends a bad format (a null one, %n) to the
    // process-wide invalid-parameter handler, which by default ends the
    // host process.
    if (buffer == nullptr || size == 0) return FormatResult::Failed;
    if (format == nullptr) {
        buffer[0] = '\0';
        return FormatResult::Failed;
    }
    int n = __mingw_vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return FormatResult::Failed;
    }
    return static_cast<std::size_t>(n) < size ? FormatResult::Fits : FormatResult::Truncated;
}

} // namespace platform
