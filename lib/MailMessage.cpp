#include "lib/MailMessage.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "Common/srclib/DebugLog.h"
#include "Common/srclib/Utility.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace {

constexpr std::uint64_t kUnit = 1024;
constexpr int kStreamBufferSize = 64 * 1024;
// The held file is written in blocks as large as one bulk receive: the page
// cache then takes it in large pieces, which cost far less to fill, read
// back and free when the file goes than 64 KiB writes do.
constexpr int kHoldBufferSize = 256 * 1024;
// A hold starts in a small block from the heap and takes the large one only
// once the message outgrows it: most messages are short, and taking and
// giving back pages for each costs a busy process more than their writes.
constexpr int kFirstHoldSize = 16 * 1024;
constexpr int kNameSize = 260;

} // namespace

CMailMessage::CMailMessage()
    : m_uLimitSize(0),
      m_pHostTable(nullptr),
      m_iProtocolId(0),
      m_iWriteFill(0),
      m_bBlockKept(false),
      m_bHolding(false),
      m_bWriteFailed(false),
      m_ullHeld(0),
      m_bReadStreamSet(false),
      m_bReadDone(false),
      m_bReadErrorReported(false)
{
}

CMailMessage::~CMailMessage()
{
    m_pHostTable = nullptr;
    Clear();
}

void CMailMessage::ReportError(int code) const
{
    if (m_pHostTable != nullptr && m_pHostTable->ReportError != nullptr) m_pHostTable->ReportError(m_iProtocolId, code);
}

int CMailMessage::Prepare(const char* directory, unsigned int limitSize, HostFunctionTable* pHostTable,
                          int protocolId)
{
    Clear();
    m_pHostTable = pHostTable;
    m_iProtocolId = protocolId;
    m_uLimitSize = limitSize;

    // A relative folder would put somebody's mail wherever the host happens
    // to run.
    const std::string folder = directory != nullptr ? directory : "";
    if (!platform::IsAbsolutePath(folder.c_str())) {
        DEBUG_LOG(Error, "GetTempFileName fails");
        ReportError(kErrorTempFile);
        return -1;
    }
    if (!HoldingFolder(folder)) {
        DEBUG_LOG(Error, "[CMailMessage] the temporary folder is not the user's alone");
        ReportError(kErrorTempFile);
        return -1;
    }

    char name[kNameSize] = {};
    std::FILE* made = nullptr;
    if (!platform::CreateTempFile(folder.c_str(), "tpx", name, &made)) {
        DEBUG_LOG(Error, "GetTempFileName fails");
        ReportError(kErrorTempFile);
        return -1;
    }
    name[kNameSize - 1] = '\0';
    // From here on the name stays, so Clear or the destructor deletes the file.
    m_strFileName = name;
    // Held through the handle that made it: the name is never opened again
    // for the hold.
    m_pWriteFile.reset(made);
    std::setvbuf(m_pWriteFile.get(), nullptr, _IONBF, 0);

    if (!m_WriteBlock.Allocate(kFirstHoldSize)) {
        DEBUG_LOG(Error, "Memory allocation error");
        ReportError(kErrorOutOfMemory);
        return -1;
    }
    m_iWriteFill = 0;
    m_ullHeld = 0;
    m_bWriteFailed = false;
    m_bHolding = true;
    m_Decoder.Reset();
    return 0;
}

// The folder must be the user's alone, so that nobody else can put a link
// where a held file goes or take one away; one that went away comes back
// with the user's rights only.
bool CMailMessage::HoldingFolder(const std::string& folder)
{
    if (platform::IsPrivateFolder(folder.c_str())) return true;
    if (platform::FileAttributes(folder.c_str()) == platform::kFileAttributeDirectory) return false;
    std::string bare = folder;
    const char separator = platform::PathSeparator();
    while (bare.size() > 1 && (bare.back() == separator || bare.back() == '/')) bare.pop_back();
    const std::string::size_type last = bare.find_last_of(separator);
    if (last != std::string::npos && last > 0) VaDadavu::CreateDirectoryPath(bare.substr(0, last + 1));
    platform::MakePrivateDirectory(bare.c_str());
    return platform::IsPrivateFolder(folder.c_str());
}

// Opens the named file for the hold without ever creating it: a file that
// went away meanwhile must not come back with other rights.
bool CMailMessage::OpenHoldFile()
{
    m_pWriteFile.reset(platform::OpenFileStream(m_strFileName.c_str(), "r+b"));
    if (m_pWriteFile == nullptr || std::fseek(m_pWriteFile.get(), 0, SEEK_END) != 0) {
        m_pWriteFile.reset();
        DEBUG_LOG(Error, "[CMailMessage] fopen fails");
        ReportError(kErrorFileNotOpened);
        return false;
    }
    // The hold gathers its own blocks.
    std::setvbuf(m_pWriteFile.get(), nullptr, _IONBF, 0);
    return true;
}

void CMailMessage::WriteFailed(int code)
{
    if (!m_bWriteFailed) ReportError(code);
    m_bWriteFailed = true;
}

void CMailMessage::FlushHold()
{
    if (m_iWriteFill > 0 && m_pWriteFile != nullptr && !m_bWriteFailed) {
        const std::size_t blocks = std::fwrite(m_WriteBlock.Get(), static_cast<std::size_t>(m_iWriteFill), 1,
                                               m_pWriteFile.get());
        if (blocks != 1) {
            DEBUG_LOG(Error, "[CMailMessage] fwrite fails. iRet: %d ", static_cast<int>(blocks));
            WriteFailed(kErrorTempFile);
        }
    }
    m_iWriteFill = 0;
    // A message that fills the first block is a long one. Without the
    // memory for the large block the hold goes on in the small one.
    if (m_bHolding && HoldSize() < kHoldBufferSize) {
        platform::MemoryBlock larger;
        if (larger.Allocate(kHoldBufferSize)) m_WriteBlock = std::move(larger);
    }
}

int CMailMessage::HoldSize() const
{
    return static_cast<int>(m_WriteBlock.Size());
}

// Where the unstuffed bytes go, so that a piece without a dot line is not
// moved at all; a byte further on when the decoder owes a CR.
char* CMailMessage::ReceiveRoomStart() const
{
    return m_WriteBlock.Get() + m_iWriteFill + m_Decoder.LeadBytes();
}

// One byte of the block stays free behind the room: with the CR the decoder
// may owe, a piece that fills the room is unstuffed in one go.
int CMailMessage::ReceiveRoomSize() const
{
    return HoldSize() - m_iWriteFill - 1;
}

bool CMailMessage::EndHold(bool keepBlock)
{
    m_bHolding = false;
    FlushHold();
    if (m_pWriteFile == nullptr) {
        m_bWriteFailed = true; // already told when it could not be opened
    } else {
        const bool flushed = std::fflush(m_pWriteFile.get()) == 0;
        const bool closed = std::fclose(m_pWriteFile.release()) == 0;
        if ((!flushed || !closed) && !m_bWriteFailed) {
            DEBUG_LOG(Error, "[CMailMessage] fwrite fails. iRet: %d ", 0);
            WriteFailed(kErrorTempFile);
        }
    }
    if (keepBlock)
        m_bBlockKept = true;
    else
        m_WriteBlock.Release();
    return !m_bWriteFailed;
}

bool CMailMessage::WriteToFile(const char* data, int length, bool& bOverLimit, int* pConsumed, bool* pWriteFailed)
{
    bOverLimit = false;
    if (pConsumed != nullptr) *pConsumed = 0;
    if (pWriteFailed != nullptr) *pWriteFailed = false;
    if (data == nullptr || length < 0) length = 0;

    if (!m_bHolding || !m_WriteBlock) {
        // Nothing prepared: nothing can be held, so the hold is over.
        if (pWriteFailed != nullptr) *pWriteFailed = true;
        return true;
    }

    // A piece received into the block is unstuffed where it is; it fits
    // the room, so nothing is flushed from under it.
    const bool inBlock = data == ReceiveRoomStart() && length <= ReceiveRoomSize();

    int consumed = 0;
    bool ended = false;
    while (consumed < length && !ended) {
        // The decoder may put out one byte more than it takes.
        if (HoldSize() - m_iWriteFill < 2) FlushHold();
        const int part = std::min(length - consumed, HoldSize() - m_iWriteFill - 1);
        const CDotDecoder::Result r = m_Decoder.Feed(data + consumed, part, m_WriteBlock.Get() + m_iWriteFill);
        m_iWriteFill += r.produced;
        // The limit is the message's: its content, not the dots that stuff
        // it nor a line that may yet be its termination.
        m_ullHeld += static_cast<unsigned long long>(r.produced);
        consumed += r.consumed;
        ended = r.ended;
    }

    if (!ended && m_ullHeld <= static_cast<std::uint64_t>(m_uLimitSize) * kUnit) {
        if (pConsumed != nullptr) *pConsumed = length;
        return false;
    }
    const bool written = EndHold(inBlock && consumed < length);
    bOverLimit = !ended;
    if (pConsumed != nullptr) *pConsumed = consumed;
    if (pWriteFailed != nullptr) *pWriteFailed = !written;
    return true;
}

char* CMailMessage::ReceiveRoom(int* pRoom)
{
    *pRoom = 0;
    if (!m_bHolding || !m_WriteBlock) return nullptr;
    // Less than a quarter of the block is left: write it out first, so that
    // receives stay large.
    if (ReceiveRoomSize() < HoldSize() / 4) FlushHold();
    *pRoom = ReceiveRoomSize();
    return ReceiveRoomStart();
}

platform::MemoryBlock CMailMessage::TakeBlock()
{
    if (!m_bBlockKept) return platform::MemoryBlock();
    m_bBlockKept = false;
    return std::move(m_WriteBlock);
}

int CMailMessage::ReadFromFile(char* output, int size, bool& bEndOfFile)
{
    bEndOfFile = false;
    if (m_bReadDone) {
        bEndOfFile = true;
        return 0;
    }
    if (m_pReadFile == nullptr) {
        // Whatever the host left named is read only if it is a file of ours:
        // a link in its place could name anybody's file.
        m_pReadFile.reset(platform::OpenOwnFile(m_strFileName.c_str(), false));
        if (m_pReadFile == nullptr) {
            DEBUG_LOG(Error, "[CMailMessage] Invalid file handle");
            if (!m_bReadErrorReported) ReportError(kErrorFileNotOpened);
            m_bReadErrorReported = true;
            return -1;
        }
        m_Encoder.Reset();
    }
    if (output == nullptr || size <= 0) return 0;

    // One dot at most per two bytes read, so size * 2 / 3 always fits.
    const std::size_t want = static_cast<std::size_t>(static_cast<long long>(size) * 2 / 3);
    if (!m_bReadStreamSet) {
        // Small reads go through a stream buffer, so that each does not
        // cost a system call; large ones go straight into the output.
        m_bReadStreamSet = true;
        if (want < static_cast<std::size_t>(kStreamBufferSize)) {
            if (m_pReadBuffer == nullptr) m_pReadBuffer.reset(new (std::nothrow) char[kStreamBufferSize]);
            if (m_pReadBuffer != nullptr)
                std::setvbuf(m_pReadFile.get(), m_pReadBuffer.get(), _IOFBF, kStreamBufferSize);
        } else {
            std::setvbuf(m_pReadFile.get(), nullptr, _IONBF, 0);
        }
    }
    // The bytes are read into the end of the output and stuffed forward
    // in place: the room in front of them (size - want) is at least the
    // number of dots that they can get.
    char* const input = output + (static_cast<std::size_t>(size) - want);
    const std::size_t count = std::fread(input, 1, want, m_pReadFile.get());
    if (count < want && std::ferror(m_pReadFile.get()) != 0 && count == 0) {
        DEBUG_LOG(Error, "[CMailMessage] fread fails");
        if (!m_bReadErrorReported) ReportError(kErrorFileNotOpened);
        m_bReadErrorReported = true;
        return -2;
    }
    // Bytes read before an error still go out; the error shows on the next call.
    bEndOfFile = count < want && std::feof(m_pReadFile.get()) != 0 && std::ferror(m_pReadFile.get()) == 0;
    const int written = m_Encoder.Feed(input, static_cast<int>(count), output);
    if (bEndOfFile) {
        CloseReadFile();
        m_bReadDone = true;
    }
    return written;
}

int CMailMessage::GetTerminationLine(char* out) const
{
    return m_Encoder.Finish(out);
}

void CMailMessage::CloseReadFile()
{
    m_pReadFile.reset();
    m_bReadStreamSet = false;
    // Only now that the stream no longer uses it.
    m_pReadBuffer.reset();
}

std::string CMailMessage::GetFileName() const
{
    return m_strFileName;
}

void CMailMessage::SetFileName(const char* name)
{
    CloseReadFile();
    m_bReadDone = false;
    m_bReadErrorReported = false;
    m_Encoder.Reset();
    if (m_bHolding) FlushHold();
    m_pWriteFile.reset();
    m_strFileName = name != nullptr ? name : "";
    if (m_bHolding && !OpenHoldFile()) m_bWriteFailed = true;
}

void CMailMessage::Clear()
{
    // Closed first: an open file cannot be deleted on Windows.
    CloseReadFile();
    m_pWriteFile.reset();
    m_WriteBlock.Release();
    m_bBlockKept = false;
    if (!m_strFileName.empty()) {
        if (!platform::RemoveFile(m_strFileName.c_str())) {
            const unsigned long error = platform::LastErrorCode();
            // The host or its scanner may have removed it already.
            if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) {
                DEBUG_LOG(Error, "[CMailMessage] the held file could not be removed (%d)", static_cast<int>(error));
                ReportError(kErrorTempFile);
            }
        }
        m_strFileName.clear();
    }
    m_bHolding = false;
    m_bWriteFailed = false;
    m_iWriteFill = 0;
    m_ullHeld = 0;
    m_Decoder.Reset();
    m_Encoder.Reset();
    m_bReadDone = false;
    m_bReadErrorReported = false;
}
