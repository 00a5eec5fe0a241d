/*
 * Formats printf-style text by trying ever larger buffers until the result fits. FormatString only
 * wraps its arguments in a va_list and leaves the work to FormatStringV.
 */
#include "Common/srclib/RiVevo_String.h"

#include <new>
#include <vector>

#include "Common/srclib/Exception.h"
#include "platform/Text.h"

namespace VaDadavu {

namespace {
const char kSource[] = "..\\..\\..\\Common\\srclib\\RiVevo_String";
}

bool FormatStringV(std::string& out, const char* format, va_list args)
{
    // Cleared first, so a failed call leaves out empty. For the same reason no argument may point
    // into out's own text.
    out.clear();
    if (format == nullptr) throw new String::Exception(ErrorCode::BadArguments, kSource);

    for (std::size_t size = kBufferStartSize;; size += kBufferGrowSize) {
        std::vector<char> buffer;
        try {
            buffer.assign(size, '\0');
        } catch (const std::bad_alloc&) {
            throw new String::Exception(ErrorCode::OutOfMemory, kSource);
        }
        va_list copy;
        // Formatting uses up a va_list, so each pass needs a fresh copy of args.
        va_copy(copy, args);
        const platform::FormatResult result = platform::FormatTruncating(buffer.data(), size, format, copy);
        va_end(copy);
        switch (result) {
        case platform::FormatResult::Fits:
            try {
                // Copies up to the first NUL, so a NUL produced by the format ends the text.
                out.assign(buffer.data());
            } catch (const std::bad_alloc&) {
                throw new String::Exception(ErrorCode::OutOfMemory, kSource);
            }
            return true;
        case platform::FormatResult::Truncated:
            // Leaves only the switch; the loop goes on with 256 bytes more.
            break;
        case platform::FormatResult::Failed:
            // Growing would not help: the format itself cannot be applied.
            throw new String::Exception(ErrorCode::InvalidData, kSource);
        }
    }
}

bool FormatString(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        FormatStringV(out, format, args);
    } catch (...) {
        // va_end has to run in this function on the way out by exception too.
        va_end(args);
        throw;
    }
    va_end(args);
    return true;
}

} // namespace VaDadavu
