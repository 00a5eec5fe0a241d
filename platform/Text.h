// Text services: locale-aware comparison, multibyte trail bytes, code-page
// conversion and bounded formatting.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace platform {

// CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE) over the two
// counted strings: true when they are equal ignoring letter case.
bool EqualIgnoreCase(const char* a, int aLength, const char* b, int bLength);

// _ismbstrail: whether the byte at index is the trail byte of a double-byte
// character of the current code page (a UTF-8 continuation byte on POSIX).
bool IsTrailByte(const unsigned char* text, std::size_t index);

// MultiByteToWideChar(CP_ACP) (UTF-8 on POSIX) of length bytes (-1: up to
// and including the NUL) into at most capacity UTF-16 units. Returns the
// units written, 0 on failure.
int AnsiToUtf16(const char* text, int length, char16_t* out, int capacity);

enum class FormatResult { Fits, Truncated, Failed };
// _vsnprintf_s(buffer, size, _TRUNCATE, ...): the output always ends in a
// NUL; tells whether it fitted, had to be cut, or failed otherwise.
FormatResult FormatTruncating(char* buffer, std::size_t size, const char* format, va_list args);

} // namespace platform
