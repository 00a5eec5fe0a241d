#include "lib/MailMessage.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/Utility.h"
#include "platform/Files.h"

namespace {

constexpr std::uint64_t kUnit = 1024;
constexpr unsigned int kBufferSlack = 10; // units beyond the limit
constexpr int kReadSize = 3072;           // leaves room for one dot per three bytes in 4096
constexpr int kOutputSize = 4096;
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr int kNameSize = 260;
constexpr int kLargestChunk = 4095; // what one receive from the server gives

// Offset just past the last CR LF, 0 when there is none.
int LastLineEnd(const char* data, int length)
{
    for (int i = length - 1; i > 0; --i)
        if (data[i] == '\n' && data[i - 1] == '\r') return i + 1;
    return 0;
}

// Lengths are 32-bit throughout the store, so a larger buffer cannot be
// represented.
bool BufferSizeFor(unsigned int limitSize, std::size_t& size)
{
    const std::uint64_t bytes = (static_cast<std::uint64_t>(limitSize) + kBufferSlack) * kUnit;
    if (bytes > static_cast<std::uint64_t>(INT_MAX)) return false;
    size = static_cast<std::size_t>(bytes);
    return true;
}

// The first position in [from, to - 1) where the bytes a and b follow each
// other, or null. Mail has a line end every few dozen bytes, so a search
// that stops at every CR would stop all the time; a pair such as LF and
// dot is rare, and sixteen positions are tested at once where the
// processor can.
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
    while (to - from >= 33) {
        const unsigned mask = pairs(from) | (pairs(from + 16) << 16);
        if (mask != 0) return from + __builtin_ctz(mask);
        from += 32;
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

} // namespace

int FindBytes(const char* data, int length, const char* pattern, int patternLength)
{
    if (data == nullptr || pattern == nullptr || patternLength < 0 || length < patternLength) return -1;
    if (patternLength == 0) return 0;
    if (patternLength == 1) {
        const void* at = std::memchr(data, pattern[0], static_cast<std::size_t>(length));
        return at == nullptr ? -1 : static_cast<int>(static_cast<const char*>(at) - data);
    }

    // Candidates come from one pair of the pattern: its second and third
    // byte when it has three (LF and dot, after the CR that starts a line
    // end), else its first two.
    const int pair = patternLength >= 3 ? 1 : 0;
    const char* const lastStart = data + (length - patternLength);
    const char* from = data + pair;
    while (const char* at = FindPair(from, lastStart + pair + 2, pattern[pair], pattern[pair + 1])) {
        const char* start = at - pair;
        int i = 0;
        while (i < patternLength && start[i] == pattern[i]) ++i;
        if (i == patternLength) return static_cast<int>(start - data);
        from = at + 1;
    }
    return -1;
}

namespace {

// The dot that begins a line in [from, to), right after a CR LF that lies
// wholly in the span; null when there is none.
const char* FindDottedLineStart(const char* from, const char* to)
{
    while (const char* at = FindPair(from + 1, to, '\n', '.')) {
        if (at[-1] == '\r') return at + 1;
        from = at;
    }
    return nullptr;
}

// Where the hold stands after the bytes taken so far.
enum LineState {
    kInLine,     // inside a line, the last byte no CR
    kLineStart,  // at the start of a line
    kAfterCr,    // the last byte a CR
    kAfterDot,   // a line begun with a dot
    kAfterDotCr, // a line begun with a dot and a CR
};

} // namespace

int CMailMessage::Unstuff(char* base, char*& w, const char* r, const char* end, HoldState& hold, bool bTermination)
{
    const char* const first = r;
    auto keepTo = [&](const char* to) {
        const std::size_t count = static_cast<std::size_t>(to - r);
        if (w != r) std::memmove(w, r, count);
        w += count;
        r = to;
    };
    auto keepOne = [&]() {
        *w++ = *r++; // w <= r, so a byte in place just stays
    };
    while (r < end) {
        switch (hold.iLineState) {
        case kInLine: {
            // Runs of lines that begin with no dot are only moved.
            const char* dot = FindDottedLineStart(r, end);
            if (dot != nullptr && end - dot >= 3) {
                // Decided on the spot: the usual case away from the end.
                if (dot[1] == '.') {
                    hold.iDottedLineStart = hold.iUnstuffedLineStart = static_cast<int>(w - base + (dot - r));
                    keepTo(dot + 1);
                    ++r; // the second dot goes; which one makes no difference
                    break;
                }
                if (dot[1] != '\r') {
                    keepTo(dot + 1);
                    break;
                }
            }
            if (dot != nullptr) {
                keepTo(dot);
                hold.iLineState = kLineStart;
                break;
            }
            const char last = end[-1];
            const bool lineEnd = end - r >= 2 && end[-2] == '\r' && last == '\n';
            keepTo(end);
            hold.iLineState = last == '\r' ? kAfterCr : lineEnd ? kLineStart : kInLine;
            break;
        }
        case kLineStart:
            if (*r == '.') {
                hold.iDottedLineStart = static_cast<int>(w - base);
                hold.iLineState = kAfterDot;
            } else {
                hold.iLineState = *r == '\r' ? kAfterCr : kInLine;
            }
            keepOne();
            break;
        case kAfterCr:
            hold.iLineState = *r == '\n' ? kLineStart : *r == '\r' ? kAfterCr : kInLine;
            keepOne();
            break;
        case kAfterDot:
            if (*r == '.') {
                // Two dots: one goes (which one makes no difference).
                ++r;
                hold.iUnstuffedLineStart = hold.iDottedLineStart;
                hold.iLineState = kInLine;
            } else {
                hold.iLineState = *r == '\r' ? kAfterDotCr : kInLine;
                keepOne();
            }
            break;
        case kAfterDotCr:
            if (*r == '\n' && bTermination) {
                w = base + hold.iDottedLineStart;
                return static_cast<int>(r + 1 - first);
            }
            hold.iLineState = *r == '\n' ? kLineStart : *r == '\r' ? kAfterCr : kInLine;
            keepOne();
            break;
        default:
            hold.iLineState = kInLine;
            break;
        }
    }
    return -1;
}

CMailMessage::CMailMessage()
    : m_uLimitSize(0),
      m_pHostTable(nullptr),
      m_iProtocolId(0),
      m_bDotInserted(false),
      m_bReadOpen(false),
      m_pReadFile(nullptr),
      m_pBufferStart(nullptr),
      m_pBufferEnd(nullptr),
      m_llRawTailOffset(-1),
      m_llReadOffset(0),
      m_pReadBuffer(nullptr),
      m_llHeld(0),
      m_Hold{kLineStart, 0, -1}
{
}

CMailMessage::~CMailMessage()
{
    m_pHostTable = nullptr;
    Clear();
}

void CMailMessage::ReportError(HostFunctionTable* pHostTable, int protocolId, int code) const
{
    if (pHostTable != nullptr && pHostTable->ReportError != nullptr) pHostTable->ReportError(protocolId, code);
}

int CMailMessage::Prepare(const char* directory, unsigned int limitSize, HostFunctionTable* pHostTable,
                          int protocolId)
{
    const std::string folder = directory != nullptr ? directory : "";
    if (platform::FileAttributes(folder.c_str()) != platform::kFileAttributeDirectory)
        VaDadavu::CreateDirectoryPath(folder);

    if (!m_strFileName.empty()) Clear();
    CloseReadFile();

    char name[kNameSize] = {};
    if (!platform::CreateTempFile(folder.c_str(), "tpx", name)) {
        DEBUG_LOG(Error, "GetTempFileName fails");
        ReportError(pHostTable, protocolId, kErrorTempFile);
        return -1;
    }
    name[kNameSize - 1] = '\0';

    m_strFileName = name;
    m_uLimitSize = limitSize;
    m_pHostTable = pHostTable;
    m_iProtocolId = protocolId;
    m_llRawTailOffset = -1;

    delete[] m_pBufferStart;
    m_pBufferStart = m_pBufferEnd = nullptr;
    std::size_t size = 0;
    if (BufferSizeFor(limitSize, size)) m_pBufferStart = new (std::nothrow) char[size];
    if (m_pBufferStart == nullptr) {
        // The name stays, so Clear or the destructor still deletes the file.
        DEBUG_LOG(Error, "Memory allocation error");
        ReportError(m_pHostTable, m_iProtocolId, kErrorOutOfMemory);
        return -1;
    }
    m_pBufferEnd = m_pBufferStart;
    m_llHeld = 0;
    m_Hold = HoldState{kLineStart, 0, -1};
    return 0;
}

bool CMailMessage::EndHold(int messageLength, long long rawTailOffset)
{
    m_llRawTailOffset = rawTailOffset;
    return AppendToFile(m_pBufferStart, messageLength) == 0;
}

bool CMailMessage::WriteToFile(const char* data, int length, bool& bOverLimit, int* pConsumed, bool* pWriteFailed)
{
    bOverLimit = false;
    if (pConsumed != nullptr) *pConsumed = 0;
    if (pWriteFailed != nullptr) *pWriteFailed = false;
    if (data == nullptr || length < 0) length = 0;

    if (m_pBufferStart == nullptr) {
        // Nothing prepared: nothing can be held, so the hold is over.
        if (pWriteFailed != nullptr) *pWriteFailed = true;
        return true;
    }

    const std::uint64_t limitBytes = static_cast<std::uint64_t>(m_uLimitSize) * kUnit;

    // Each chunk is unstuffed as it is copied into the buffer; the
    // termination line is looked for in the same pass, in the bytes as
    // received. A larger chunk than one receive gives is taken in parts of
    // that size, so the buffer's room beyond the limit always suffices.
    int consumed = 0;
    for (;;) {
        const int part = std::min(length - consumed, kLargestChunk);
        char* end = m_pBufferEnd;
        const int terminationEnd = Unstuff(m_pBufferStart, end, data + consumed, data + consumed + part, m_Hold, true);
        m_pBufferEnd = end;

        if (terminationEnd >= 0) {
            // The message is what lies before the termination line.
            const bool written = EndHold(static_cast<int>(m_pBufferEnd - m_pBufferStart), -1);
            if (pConsumed != nullptr) *pConsumed = consumed + terminationEnd;
            if (pWriteFailed != nullptr) *pWriteFailed = !written;
            return true;
        }

        consumed += part;
        m_llHeld += part;
        if (static_cast<std::uint64_t>(m_llHeld) > limitBytes) {
            // The incomplete last line goes into the file as received: its
            // stuffing (or a termination line it may turn out to be) is
            // completed by the bytes the client gets straight from the server.
            int messageLength = static_cast<int>(m_pBufferEnd - m_pBufferStart);
            const int lineStart = LastLineEnd(m_pBufferStart, messageLength);
            if (m_Hold.iUnstuffedLineStart == lineStart && lineStart < messageLength) {
                std::memmove(m_pBufferStart + lineStart + 1, m_pBufferStart + lineStart,
                             static_cast<std::size_t>(messageLength - lineStart));
                m_pBufferStart[lineStart] = '.';
                ++messageLength;
                m_pBufferEnd = m_pBufferStart + messageLength;
            }
            const bool written = EndHold(messageLength, lineStart);
            bOverLimit = true;
            if (pConsumed != nullptr) *pConsumed = consumed;
            if (pWriteFailed != nullptr) *pWriteFailed = !written;
            return true;
        }

        if (consumed >= length) {
            if (pConsumed != nullptr) *pConsumed = length;
            return false;
        }
    }
}

void CMailMessage::RemoveDotStuffing(char* data, int length, int& newLength)
{
    if (data == nullptr || length <= 0) {
        newLength = 0;
        return;
    }
    HoldState hold{kLineStart, 0, -1};
    char* end = data;
    Unstuff(data, end, data, data + length, hold, false);
    newLength = static_cast<int>(end - data);
}

int CMailMessage::AppendToFile(const char* data, int length)
{
    std::FILE* file = std::fopen(m_strFileName.c_str(), "a+b");
    if (file == nullptr) {
        DEBUG_LOG(Error, "[CMailMessage] fopen fails");
        ReportError(m_pHostTable, m_iProtocolId, kErrorFileNotOpened);
        return kErrorFileNotOpened;
    }
    if (length > 0) {
        std::size_t blocks = std::fwrite(data, static_cast<std::size_t>(length), 1, file);
        // A block left in the stream's buffer is not written yet.
        if (blocks == 1 && std::fflush(file) != 0) blocks = 0;
        if (blocks != 1) {
            DEBUG_LOG(Error, "[CMailMessage] fwrite fails. iRet: %d ", static_cast<int>(blocks));
            std::fclose(file);
            ReportError(m_pHostTable, m_iProtocolId, kErrorTempFile);
            return kErrorTempFile;
        }
    }
    std::fclose(file);
    return 0;
}

int CMailMessage::ReadFromFile(char* output, int size, bool& bEndOfFile)
{
    bEndOfFile = false;
    if (!m_bReadOpen) {
        m_pReadFile = std::fopen(m_strFileName.c_str(), "r+b");
        if (m_pReadFile == nullptr) {
            DEBUG_LOG(Error, "[CMailMessage] Invalid file handle");
            ReportError(m_pHostTable, m_iProtocolId, kErrorFileNotOpened);
            return -1;
        }
        // Reads of 3072 bytes through a small stream buffer would cost a
        // system call almost each.
        if (m_pReadBuffer == nullptr) m_pReadBuffer = new (std::nothrow) char[kReadBufferSize];
        if (m_pReadBuffer != nullptr) std::setvbuf(m_pReadFile, m_pReadBuffer, _IOFBF, kReadBufferSize);
        m_bReadOpen = true;
        m_bDotInserted = false;
        m_MailLine.Reset();
        m_llReadOffset = 0;
    }
    (void)size; // at least kOutputSize by contract
    static_assert(kReadSize + kReadSize / 3 <= kOutputSize, "one dot per three bytes must fit");

    char work[kReadSize];
    const int count = static_cast<int>(std::fread(work, 1, kReadSize, m_pReadFile));
    bEndOfFile = count < kReadSize;

    // Bytes kept as received at the end of an over-limit file go out as
    // they are.
    int stuffed = count;
    if (m_llRawTailOffset >= 0)
        stuffed = static_cast<int>(std::min<long long>(count, std::max(0LL, m_llRawTailOffset - m_llReadOffset)));
    m_llReadOffset += count;

    int written = 0;
    const char* p = work;
    const char* const stuffedEnd = work + stuffed;
    while (p < stuffedEnd) {
        const int rest = static_cast<int>(stuffedEnd - p);
        if (m_MailLine.AtLineStart()) {
            // Whole lines read from their start need no parser: one that
            // begins with a dot gets one more, any other none. A run goes up
            // to the next line that begins with a dot, or to the last line
            // end read; a line that goes on in the next read is parsed.
            const char* dot = FindDottedLineStart(p, stuffedEnd);
            const int run = dot != nullptr ? static_cast<int>(dot - p) : LastLineEnd(p, rest);
            if (run > 0) {
                if (*p == '.') output[written++] = '.';
                std::memcpy(output + written, p, static_cast<std::size_t>(run));
                written += run;
                p += run;
                continue;
            }
        }
        int piece = FindLineEnd(p, rest);
        if (piece < 0) piece = rest;
        int id = 0;
        const bool ended = m_MailLine.ParseLine(p, piece, id);
        if (id != 0 && !m_bDotInserted) {
            output[written++] = '.';
            m_bDotInserted = true;
        }
        if (ended) m_bDotInserted = false;
        std::memcpy(output + written, p, static_cast<std::size_t>(piece));
        written += piece;
        p += piece;
    }
    std::memcpy(output + written, stuffedEnd, static_cast<std::size_t>(count - stuffed));
    written += count - stuffed;

    if (bEndOfFile) CloseReadFile();
    return written;
}

void CMailMessage::CloseReadFile()
{
    if (m_pReadFile != nullptr) std::fclose(m_pReadFile);
    m_pReadFile = nullptr;
    // Only now that the stream no longer uses it.
    delete[] m_pReadBuffer;
    m_pReadBuffer = nullptr;
    m_bReadOpen = false;
}

std::string CMailMessage::GetFileName() const
{
    return m_strFileName;
}

void CMailMessage::SetFileName(const char* name)
{
    CloseReadFile();
    m_strFileName = name != nullptr ? name : "";
    m_llRawTailOffset = -1;
}

void CMailMessage::Clear()
{
    // Closed first: an open file cannot be deleted on Windows.
    CloseReadFile();
    if (!m_strFileName.empty()) {
        platform::RemoveFile(m_strFileName.c_str());
        m_strFileName.clear();
    }
    delete[] m_pBufferStart;
    m_pBufferStart = nullptr;
    m_pBufferEnd = nullptr;
    m_llRawTailOffset = -1;
}
