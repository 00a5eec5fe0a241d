// printf-style formatting into a string without a size limit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace VaDadavu {

// Start size and growth step of the formatting and INI read buffers.
constexpr std::size_t kBufferStartSize = 256;
constexpr std::size_t kBufferGrowSize = 256;

// Formats into out, growing the buffer while the output had to be cut.
// True unless it throws a String::Exception*: code 6 when memory runs out,
// 13 when the format cannot be applied, 160 for a null format.
bool FormatString(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool FormatStringV(std::string& out, const char* format, va_list args);

} // namespace VaDadavu
