#include "lib/MailMessage.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/Utility.h"
#include "platform/Files.h"

namespace {

constexpr std::uint64_t kUnit = 1024;
constexpr unsigned int kBufferSlack = 10; // units beyond the limit
constexpr int kReadSize = 3072;           // leaves room for one dot per three bytes in 4096
constexpr int kOutputSize = 4096;
constexpr int kNameSize = 260;

const char kTermination[] = ".\r\n";
const char kTerminationAfterLine[] = "\r\n.\r\n";
const char kStuffedLineStart[] = "\r\n..";

// Lengths are 32-bit throughout the store, so a larger buffer cannot be
// represented.
bool BufferSizeFor(unsigned int limitSize, std::size_t& size)
{
    const std::uint64_t bytes = (static_cast<std::uint64_t>(limitSize) + kBufferSlack) * kUnit;
    if (bytes > static_cast<std::uint64_t>(INT_MAX)) return false;
    size = static_cast<std::size_t>(bytes);
    return true;
}

} // namespace

int FindBytes(const char* data, int length, const char* pattern, int patternLength)
{
    if (data == nullptr || pattern == nullptr || patternLength < 0 || length < patternLength) return -1;
    if (patternLength == 0) return 0;

    const char first = pattern[0];
    const char* p = data;
    const char* const last = data + (length - patternLength); // last possible start
    while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
        if (p == nullptr) return -1;
        if (std::memcmp(p + 1, pattern + 1, static_cast<std::size_t>(patternLength - 1)) == 0)
            return static_cast<int>(p - data);
        ++p;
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
      m_llReadOffset(0)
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

    std::size_t capacity = 0;
    BufferSizeFor(m_uLimitSize, capacity);
    const std::uint64_t limitBytes = static_cast<std::uint64_t>(m_uLimitSize) * kUnit;

    // A chunk larger than the room left is taken in parts; each part either
    // ends the hold or leaves the held bytes within the limit.
    int consumed = 0;
    for (;;) {
        const int held0 = static_cast<int>(m_pBufferEnd - m_pBufferStart);
        const int part = std::min(length - consumed, static_cast<int>(capacity) - held0);
        std::memcpy(m_pBufferEnd, data + consumed, static_cast<std::size_t>(part));
        m_pBufferEnd += part;
        const int held = held0 + part;

        // The termination line: at the very start, or right after a CR LF.
        // Every start up to five bytes before the previous end has been
        // looked at with an earlier chunk.
        int messageEnd = -1;
        int terminationEnd = -1;
        if (held0 < 3 && held >= 3 && std::memcmp(m_pBufferStart, kTermination, 3) == 0) {
            messageEnd = 0;
            terminationEnd = 3;
        } else {
            const int from = held0 >= 6 ? held0 - 5 : 0;
            const int at = FindBytes(m_pBufferStart + from, held - from, kTerminationAfterLine, 5);
            if (at >= 0) {
                messageEnd = from + at + 2;
                terminationEnd = from + at + 5;
            }
        }

        if (messageEnd >= 0) {
            int messageLength = 0;
            RemoveDotStuffing(m_pBufferStart, messageEnd, messageLength);
            const bool written = EndHold(messageLength, -1);
            if (pConsumed != nullptr) *pConsumed = consumed + terminationEnd - held0;
            if (pWriteFailed != nullptr) *pWriteFailed = !written;
            return true;
        }

        consumed += part;
        if (static_cast<std::uint64_t>(held) > limitBytes) {
            // The incomplete last line stays as received: its stuffing (or
            // a termination line it may turn out to be) is completed by the
            // bytes the client gets straight from the server.
            int lineStart = 0;
            for (int i = held - 1; i > 0; --i) {
                if (m_pBufferStart[i] == '\n' && m_pBufferStart[i - 1] == '\r') {
                    lineStart = i + 1;
                    break;
                }
            }
            int unstuffedLength = 0;
            RemoveDotStuffing(m_pBufferStart, lineStart, unstuffedLength);
            const int tailLength = held - lineStart;
            std::memmove(m_pBufferStart + unstuffedLength, m_pBufferStart + lineStart,
                         static_cast<std::size_t>(tailLength));
            const bool written = EndHold(unstuffedLength + tailLength, unstuffedLength);
            bOverLimit = true;
            if (pConsumed != nullptr) *pConsumed = length;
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

    // Runs between stuffed line starts move up as whole blocks.
    int read = (length >= 2 && data[0] == '.' && data[1] == '.') ? 1 : 0;
    int write = 0;
    for (;;) {
        const int at = FindBytes(data + read, length - read, kStuffedLineStart, 4);
        const int runEnd = at < 0 ? length : read + at + 2;
        if (write != read) std::memmove(data + write, data + read, static_cast<std::size_t>(runEnd - read));
        write += runEnd - read;
        if (at < 0) break;
        read = runEnd + 1; // drop one dot; the search goes on from the one that remains
    }
    newLength = write;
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
