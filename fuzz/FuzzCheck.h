// What the fuzz targets share: a check that stops the run with a message,
// and the decoding of input bytes into text worth parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, message)                                                    \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, std::string(message).c_str()); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzzing {

// Bytes from 0xE0 up stand for one of up to 32 tokens, so that short inputs
// reach keywords, dotted lines and line ends; every other byte stands for
// itself.
template <std::size_t N>
std::string Decode(const std::uint8_t* data, std::size_t size, const char* const (&tokens)[N])
{
    static_assert(N <= 32, "token bytes are 0xE0 to 0xFF");
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] >= 0xE0 && static_cast<std::size_t>(data[i] - 0xE0) < N)
            out += tokens[data[i] - 0xE0];
        else
            out += static_cast<char>(data[i]);
    }
    return out;
}

} // namespace fuzzing
