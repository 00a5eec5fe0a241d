#include "Common/srclib/DebugLog.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Common/srclib/DebugConfig.h"
#include "Common/srclib/RiVevo_IniFile.h"
#include "Common/srclib/Utility.h"
#include "platform/ShellPath.h"
#include "platform/Text.h"

// Built before any other global of the module and gone after them.
VaDadavu::DebugLog g_DebugLog __attribute__((init_priority(101)));

namespace VaDadavu {

namespace {

const std::size_t kMessageSizes[] = {256, 1024, 4096};
const char kFormatError[] = "(debug log error)";
const char kNullFormat[] = "(debug log error) NULL _lpctszFormat";

// The published word: the level mask in the low 32 bits, enabled above it.
constexpr std::uint64_t kPublishedInitialized = std::uint64_t(1) << 40;
constexpr int kPublishedEnabledShift = 32;

// One piece of a line: the first of the three sizes that holds the output;
// an output that none holds is left empty.
void FormatPiece(std::string& out, const char* format, va_list args)
{
    out.clear();
    for (std::size_t size : kMessageSizes) {
        std::vector<char> buffer(size, '\0');
        // Formatting uses up a va_list, so each attempt needs a fresh copy. An output of 3000
        // bytes, for instance, is truncated at 256 and 1024 and fits at 4096.
        va_list copy;
        va_copy(copy, args);
        const platform::FormatResult result = platform::FormatTruncating(buffer.data(), size, format, copy);
        va_end(copy);
        switch (result) {
        case platform::FormatResult::Fits:
            out.assign(buffer.data());
            return;
        case platform::FormatResult::Truncated:
            break;
        case platform::FormatResult::Failed:
            out.assign(kFormatError);
            return;
        }
    }
}

void AppendPiece(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendPiece(std::string& line, const char* format, ...)
{
    std::string piece;
    va_list args;
    va_start(args, format);
    // The buffers in FormatPiece can throw on allocation, and va_end has to run in the function
    // that called va_start.
    try {
        FormatPiece(piece, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    line += piece;
}

// Releases the call lock on every way out.
class CallScope {
public:
    // The comma expression takes the lock first and only then gives its address to m_Hold.
    explicit CallScope(Synchronize::Base& lock) : m_Hold((lock.Lock(), &lock)) {}

private:
    Synchronize::SingleLock m_Hold;
};

} // namespace

DebugLog::DebugLog(std::uint64_t switchRefreshMs)
    : m_bInitialized(false), m_byEnabled(0), m_lLevelMask(0), m_ullTraceHandle(0),
      m_ullSwitchRefreshMs(switchRefreshMs)
{
}

DebugLog::~DebugLog() = default;

std::string DebugLog::TraceLibraryName()
{
    return std::string(platform::LibraryPrefix()) + "RiZizOru" + platform::LibrarySuffix();
}

const char* DebugLog::LevelTag(int level)
{
    switch (level) {
    case LogLevel::Warning:
        return ".w.";
    case LogLevel::Trace:
        return "@@@";
    case LogLevel::Error:
        return "!!!";
    default:
        return "???";
    }
}

void DebugLog::FormatText(std::string& message, const char* format, va_list args)
{
    if (format == nullptr) {
        message.assign(kNullFormat);
        return;
    }
    FormatPiece(message, format, args);
}

bool DebugLog::BuildLine(std::string& line, const platform::SystemTime& time, unsigned long processId,
                         unsigned long threadId, int level, const char* moduleName, const std::string& message,
                         const char* sourceFile, unsigned long sourceLine)
{
    try {
        line.clear();
        AppendPiece(line, "%02d/%02d/%04d %02d:%02d:%02d.%03d", time.day, time.month, time.year, time.hour,
                    time.minute, time.second, time.milliseconds);
        // The hexadecimal ids are padded to at least four digits: process 1234 prints as 04d2, and
        // larger ids take more room.
        AppendPiece(line, " %04x:%04x %3s <%s> ", static_cast<unsigned>(processId), static_cast<unsigned>(threadId),
                    LevelTag(level), moduleName ? moduleName : "");
        // Appended as data, not used as a format, so percent signs in the message stay as they
        // are.
        line += message;
        AppendPiece(line, " - %s(%lu)\r\n", sourceFile ? sourceFile : "", sourceLine);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DebugLog::Initialize(const char* moduleName, const Storage::Key& key)
{
    CallScope call(m_CallLock);
    try {
        m_strModuleName.assign(moduleName ? moduleName : "");

        NarrowDebugConfig record;
        std::memset(&record, 0, sizeof(record));
        record.UnitSelector = 0;
        if (!ReadDebugConfig(key, record, m_strModuleName.c_str())) return false;
        {
            // On a first call these switches go out without the initialized bit, so Trace still
            // returns false; on a repeated call they take effect at once.
            m_StateLock.Lock();
            Synchronize::SingleLock state(&m_StateLock);
            m_byEnabled = record.Enable;
            m_lLevelMask = record.Level;
            PublishSwitches();
        }

        bool initialized;
        {
            // Copied in a scope of its own, so that the state lock is not held while the library
            // is loaded and started.
            m_StateLock.Lock();
            Synchronize::SingleLock state(&m_StateLock);
            initialized = m_bInitialized;
        }
        if (!initialized) {
            std::string path = key.Folder() ? key.Folder() : "";
            // Without the module's folder a bare name would be looked up along
            // the library search path, the current folder included: stay silent.
            if (path.empty()) return false;
            AppendBackslash(path);
            path += TraceLibraryName();
            // 2156 bytes: kept off the stack of the host's thread.
            std::unique_ptr<WideDebugConfig> wide(new WideDebugConfig());
            WidenDebugConfig(record, *wide);
            if (!m_TraceLibrary.Open(path.c_str())) return false;

            std::uint64_t handle = 0;
            const std::int32_t result = m_TraceLibrary.m_pfnInitialize(&handle, wide.get());
            if (result != 0 || handle == 0) {
                // Closing clears the ready state and the function pointers, so that a later
                // Initialize can open the library again.
                m_TraceLibrary.Close();
                return false;
            }
            m_ullTraceHandle = handle;
        }

        // The switches have just been read: they count as new.
        m_Published.refreshDueMs.store(platform::MonotonicMs() + m_ullSwitchRefreshMs, std::memory_order_relaxed);
        // The flag goes up last, when the handle and the function pointers are in place.
        // PublishSwitches stores with release order, so a Trace that sees the initialized bit also
        // sees the refresh time stored before it.
        m_StateLock.Lock();
        Synchronize::SingleLock state(&m_StateLock);
        m_bInitialized = true;
        PublishSwitches();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DebugLog::Uninitialize()
{
    CallScope call(m_CallLock);
    {
        m_StateLock.Lock();
        Synchronize::SingleLock state(&m_StateLock);
        if (!m_bInitialized) return false;
    }
    // The handle goes back before Close, which unloads the code behind the pointers. The call lock
    // keeps Trace out of the library meanwhile; a Trace waiting for that lock then finds
    // m_bInitialized false and returns.
    if (m_TraceLibrary.IsReady()) {
        m_TraceLibrary.m_pfnUninitialize(m_ullTraceHandle);
        m_ullTraceHandle = 0;
        m_TraceLibrary.Close();
    }
    m_StateLock.Lock();
    Synchronize::SingleLock state(&m_StateLock);
    m_bInitialized = false;
    m_byEnabled = 0;
    m_lLevelMask = 0;
    PublishSwitches();
    return true;
}

void DebugLog::PublishSwitches()
{
    // Enabled 1 with mask 256 gives 0x10100000100: bit 40 for initialized, bits 32 to 39 for the
    // enabled byte, the mask below. The cast to unsigned keeps a negative mask from spreading its
    // sign into the upper bits.
    const std::uint64_t word = (m_bInitialized ? kPublishedInitialized : 0) |
                               (std::uint64_t(m_byEnabled) << kPublishedEnabledShift) |
                               static_cast<std::uint32_t>(m_lLevelMask);
    m_Published.switches.store(word, std::memory_order_release);
}

bool DebugLog::ClaimRefresh()
{
    if (m_ullSwitchRefreshMs == 0) return true;
    // With a due time of 1000, an interval of 100 and now at 1040, the winner moves the due time
    // to 1140 and returns true. The strong exchange matters because there is no retry: a spurious
    // failure would skip the refresh.
    const std::uint64_t now = platform::MonotonicMs();
    std::uint64_t due = m_Published.refreshDueMs.load(std::memory_order_relaxed);
    // Of the calls that find the switches old at once, one reads them again;
    // the others answer from the old ones meanwhile.
    return now >= due && m_Published.refreshDueMs.compare_exchange_strong(due, now + m_ullSwitchRefreshMs,
                                                                          std::memory_order_relaxed);
}

void DebugLog::RefreshSwitches()
{
    // Trace already holds this lock when it calls here, so the lock has to be recursive.
    CallScope call(m_CallLock);
    if (m_TraceLibrary.m_pfnGetDebugConfig == nullptr) return;
    NarrowDebugConfig current;
    std::memset(&current, 0, sizeof(current));
    // A failed query keeps the former switches; of a good answer only Enable and Level are used.
    if (m_TraceLibrary.m_pfnGetDebugConfig(m_ullTraceHandle, &current) != 0) return;
    m_StateLock.Lock();
    Synchronize::SingleLock state(&m_StateLock);
    m_byEnabled = current.Enable;
    m_lLevelMask = current.Level;
    PublishSwitches();
}

bool DebugLog::Trace(const char* sourceFile, unsigned line, int level, const char* format, ...)
{
    // A call that the published switches drop ends here, without a lock and
    // without the trace library, with the answer the full call would give
    // them; once they are old, one such call goes on and reads them again.
    // A call that they admit always goes on, and reads them again first.
    const std::uint64_t published = m_Published.switches.load(std::memory_order_acquire);
    if ((published & kPublishedInitialized) == 0) return false;
    const bool on = ((published >> kPublishedEnabledShift) & 0xFF) == 1;
    const std::int32_t publishedMask = static_cast<std::int32_t>(static_cast<std::uint32_t>(published));
    if ((!on || (publishedMask & level) == 0) && !ClaimRefresh()) return !on;

    CallScope call(m_CallLock);
    {
        m_StateLock.Lock();
        Synchronize::SingleLock state(&m_StateLock);
        if (!m_bInitialized) return false;
    }
    RefreshSwitches();
    std::uint8_t enabled;
    std::int32_t mask;
    {
        m_StateLock.Lock();
        Synchronize::SingleLock state(&m_StateLock);
        enabled = m_byEnabled;
        mask = m_lLevelMask;
    }
    if (enabled != 1) return true;
    if ((mask & level) == 0) return false;

    try {
        std::string message;
        va_list args;
        va_start(args, format);
        try {
            FormatText(message, format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);

        platform::SystemTime time;
        platform::LocalTime(&time);
        std::string text;
        if (!BuildLine(text, time, platform::CurrentProcessId(), platform::CurrentThreadId(), level,
                       m_strModuleName.c_str(), message, platform::FindFileName(sourceFile ? sourceFile : ""),
                       line))
            return false;
        if (m_TraceLibrary.m_pfnTrace == nullptr) return false;

        std::vector<char16_t> wide(text.size() + 1, u'\0');
        if (platform::AnsiToUtf16(text.c_str(), -1, wide.data(), static_cast<int>(wide.size())) <= 0) return false;
        return m_TraceLibrary.m_pfnTrace(m_ullTraceHandle, &time, wide.data()) == 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace VaDadavu
