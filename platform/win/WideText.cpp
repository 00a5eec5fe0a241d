/*
 * Converts null-terminated UTF-16 text to the ANSI code page or to UTF-8. The count returned
 * includes the terminator, and 0 means failure.
 */
#include "platform/WideText.h"

#include <windows.h>

namespace platform {

int Utf16ToAnsi(const char16_t* text, char* out, int capacity)
{
    return WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text), -1, out, capacity, nullptr,
                               nullptr);
}

int Utf16ToUtf8(const char16_t* text, char* out, int capacity)
{
    return WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(text), -1, out, capacity, nullptr,
                               nullptr);
}

} // namespace platform
