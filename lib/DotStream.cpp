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

// The next LF that begins a line with a dot: one after a CR. before is
// whether the byte before from was a CR.
inline const char* FindLineDot(const char* from, const char* to, bool before)
{
    for (const char* at = from;; ++at) {
        at = FindPair(at, to, '\n', '.');
        if (at == nullptr) return nullptr;
        if (at > from ? at[-1] == '\r' : before) return at;
    }
}

// Whether a run [from, end) leaves the stream at a line start; before as
// above.
inline bool EndsLine(const char* from, const char* end, bool before)
{
    return end[-1] == '\n' && (end - 1 > from ? end[-2] == '\r' : before);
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
        case kInLine:
        case kInLineCR: {
            // Runs of lines that begin with no dot are only copied.
            const bool afterCR = m_State == kInLineCR;
            const char* pair = FindLineDot(r, end, afterCR);
            const char* to = pair != nullptr ? pair + 1 : end;
            // Told before the copy: unstuffing in place overwrites the run.
            if (pair != nullptr) m_State = kDot;
            else m_State = EndsLine(r, end, afterCR) ? kLineStart : end[-1] == '\r' ? kInLineCR : kInLine;
            if (w != nullptr) {
                const std::size_t count = static_cast<std::size_t>(to - r);
                if (w != r) std::memmove(w, r, count);
                w += count;
            }
            r = pair != nullptr ? pair + 2 : end;
            break;
        }
        case kDot:
            if (*r == '\r') {
                m_State = kDotCR;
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
            m_State = kInLineCR;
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
    // Told before stuffing in place overwrites the input.
    const bool endsLine = EndsLine(data, end, m_bAfterCR);
    const bool endsCR = end[-1] == '\r';
    if (m_bLineStart && *r == '.') *w++ = '.';
    for (;;) {
        const char* pair = FindLineDot(r, end, r == data ? m_bAfterCR : true);
        const char* to = pair != nullptr ? pair + 1 : end;
        const std::size_t count = static_cast<std::size_t>(to - r);
        // out may lie ahead of data in the same buffer (stuffing in place).
        std::memmove(w, r, count);
        w += count;
        r = to;
        if (pair == nullptr) break;
        *w++ = '.'; // the line's own dot follows in the next run
    }
    m_bLineStart = endsLine;
    m_bAfterCR = endsCR;
    return static_cast<int>(w - out);
}

void CDotEncoder::Reset()
{
    m_bLineStart = true;
    m_bAfterCR = false;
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
