// The module's one diagnostic log. Every component writes through DEBUG_LOG,
// which passes the source file and line; the log filters by level, formats
// one line and hands it to the trace library.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "Common/srclib/Library.h"
#include "Common/srclib/Synchronize.h"
#include "platform/Clock.h"

namespace VaDadavu {

namespace Storage {
class Key;
}

// Levels are bits; the configured Level is a mask of them.
namespace LogLevel {
constexpr int Warning = 1;
constexpr int Trace = 16;
constexpr int Error = 256;
} // namespace LogLevel

class DebugLog {
public:
    // How old the switches may grow before a call that they drop reads them
    // from the trace library again.
    static constexpr std::uint64_t kSwitchRefreshMs = 100;

    // 0 reads the switches from the trace library at every call.
    explicit DebugLog(std::uint64_t switchRefreshMs = kSwitchRefreshMs);
    virtual ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Reads the configuration that the key names and binds the trace library
    // from the key's folder. A second call re-reads the configuration and
    // keeps the library.
    bool Initialize(const char* moduleName, const Storage::Key& key);
    bool Uninitialize();
    // True when the trace library took the line, and when logging is off.
    bool Trace(const char* sourceFile, unsigned line, int level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // The file name of the trace library as this platform spells it.
    static std::string TraceLibraryName();
    // Builds one line as it is handed over (without the conversion to UTF-16).
    static bool BuildLine(std::string& line, const platform::SystemTime& time, unsigned long processId,
                          unsigned long threadId, int level, const char* moduleName, const std::string& message,
                          const char* sourceFile, unsigned long sourceLine);
    // Formats a message as the log does: buffers of 256, 1024 and 4096 bytes.
    static void FormatText(std::string& message, const char* format, va_list args);
    static const char* LevelTag(int level);

private:
    void RefreshSwitches();
    // Under the state lock, after every change of the three switches.
    void PublishSwitches();
    // True for the one call that reads the switches again once they are old.
    bool ClaimRefresh();

    bool m_bInitialized;
    std::uint8_t m_byEnabled;
    std::int32_t m_lLevelMask;
    Synchronize::CriticalSection m_StateLock;
    std::string m_strModuleName;
    Library::ZuZav m_TraceLibrary;
    std::uint64_t m_ullTraceHandle;
    Synchronize::CriticalSection m_CallLock;

    // A copy of initialised, enabled and the level mask in one word, so that
    // a call that they drop is answered without either lock; on a cache line
    // of its own, away from the locks that admitted calls write.
    struct alignas(64) Published {
        std::atomic<std::uint64_t> switches{0};
        // The monotonic time from which the switches count as old.
        std::atomic<std::uint64_t> refreshDueMs{0};
    };
    Published m_Published;
    const std::uint64_t m_ullSwitchRefreshMs;
};

} // namespace VaDadavu

// The log object of this binary.
extern VaDadavu::DebugLog g_DebugLog;

#define DEBUG_LOG(level, ...) \
    ::g_DebugLog.Trace(__FILE__, __LINE__, ::VaDadavu::LogLevel::level, __VA_ARGS__)
