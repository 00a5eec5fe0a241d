#include "lib/DotStream.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The first position in [from, to - 1) where the bytes a and b follow each
// other, or null. Mail has a line end every few dozen bytes, so a search
// that stops at every LF would stop all the time; LF followed by a dot is
// rare, and sixteen positions are tested at once where the processor can.
inline const char* FindPair(const char* from, const char* to, char a, char b)
{
#if defined(__SSE2__)
    const __m128i wantA = _mm_set1_epi8(a);
    const __m128i wantB = _mm_set1_epi8(b);
    auto pairs = [&](const char* at) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, wantA), _mm_cmpeq_epi8(second, wantB))));
    };
    while (to - from >= 65) {
        const unsigned low = pairs(from) | (pairs(from + 16) << 16);
        const unsigned high = pairs(from + 32) | (pairs(from + 48) << 16);
        if ((low | high) != 0) return from + (low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(high));
        from += 64;
    }
    while (to - from >= 17) {
        const unsigned mask = pairs(from);
        if (mask != 0) return from + __builtin_ctz(mask);
        from += 16;
    }
#endif
    for (; to - from >= 2; ++from)
        if (from[0] == a && from[1] == b) return from;
    return nullptr;
}

const char kPendingBytes[] = ".\r";

} // namespace

CDotDecoder::Result CDotDecoder::Feed(const char* data, int length, char* out)
{
    Result result{0, 0, false};
    if (m_State == kEnded || data == nullptr || length <= 0) {
        result.ended = m_State == kEnded;
        return result;
    }
    const char* r = data;
    const char* const end = data + length;
    char* w = out;
    while (r < end) {
        switch (m_State) {
        case kLineStart:
            if (*r == '.') {
                m_State = kDot;
                ++r;
                break;
            }
            m_State = kInLine;
            [[fallthrough]];
        case kInLine: {
            // Runs of lines that begin with no dot are only copied.
            const char* pair = FindPair(r, end, '\n', '.');
            const char* to = pair != nullptr ? pair + 1 : end;
            if (w != nullptr) {
                const std::size_t count = static_cast<std::size_t>(to - r);
                if (w != r) std::memmove(w, r, count);
                w += count;
            }
            if (pair != nullptr) {
                m_State = kDot;
                r = pair + 2;
            } else {
                m_State = end[-1] == '\n' ? kLineStart : kInLine;
                r = end;
            }
            break;
        }
        case kDot:
            if (*r == '\r') {
                m_State = kDotCR;
                ++r;
            } else if (*r == '\n') {
                m_State = kEnded;
                ++r;
            } else {
                m_State = kInLine; // the dot goes; the byte is the line's
            }
            break;
        case kDotCR:
            if (*r == '\n') {
                m_State = kEnded;
                ++r;
                break;
            }
            // No termination after all: the CR is the line's first byte.
            if (w != nullptr) *w++ = '\r';
            m_State = kInLine;
            break;
        case kEnded:
            break;
        }
        if (m_State == kEnded) {
            result.ended = true;
            break;
        }
    }
    result.consumed = static_cast<int>(r - data);
    result.produced = w != nullptr ? static_cast<int>(w - out) : 0;
    return result;
}

void CDotDecoder::Reset()
{
    m_State = kLineStart;
}

bool CDotDecoder::Ended() const
{
    return m_State == kEnded;
}

bool CDotDecoder::AtLineStart() const
{
    return m_State == kLineStart;
}

int CDotDecoder::Pending(const char** bytes) const
{
    if (bytes != nullptr) *bytes = kPendingBytes;
    return m_State == kDot ? 1 : m_State == kDotCR ? 2 : 0;
}

int CDotDecoder::LeadBytes() const
{
    return m_State == kDotCR ? 1 : 0;
}

int CDotEncoder::Feed(const char* data, int length, char* out)
{
    if (data == nullptr || length <= 0) return 0;
    const char* r = data;
    const char* const end = data + length;
    char* w = out;
    if (m_bLineStart && *r == '.') *w++ = '.';
    for (;;) {
        const char* pair = FindPair(r, end, '\n', '.');
        const char* to = pair != nullptr ? pair + 1 : end;
        const std::size_t count = static_cast<std::size_t>(to - r);
        // out may lie ahead of data in the same buffer (stuffing in place).
        std::memmove(w, r, count);
        w += count;
        r = to;
        if (pair == nullptr) break;
        *w++ = '.'; // the line's own dot follows in the next run
    }
    m_bLineStart = end[-1] == '\n';
    return static_cast<int>(w - out);
}

void CDotEncoder::Reset()
{
    m_bLineStart = true;
}

bool CDotEncoder::AtLineStart() const
{
    return m_bLineStart;
}

int CDotEncoder::Finish(char* out) const
{
    int length = 0;
    if (!m_bLineStart) {
        out[length++] = '\r';
        out[length++] = '\n';
    }
    out[length++] = '.';
    out[length++] = '\r';
    out[length++] = '\n';
    return length;
}
