// Conversion from UTF-16 back to 8-bit text.
#pragma once

namespace platform {

// WideCharToMultiByte(CP_ACP) (UTF-8 on POSIX) of a NUL-terminated UTF-16
// text, NUL included, into at most capacity bytes. Returns the bytes
// written with the NUL, 0 on failure (also when the text does not fit).
int Utf16ToAnsi(const char16_t* text, char* out, int capacity);
// The same into UTF-8 on every target; a lone surrogate becomes U+FFFD.
int Utf16ToUtf8(const char16_t* text, char* out, int capacity);

} // namespace platform
