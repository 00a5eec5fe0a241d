// The module's one diagnostic log. Every component writes through DEBUG_LOG,
// which passes the source file and line; the log filters by level, formats
// one line and hands it to the trace library.
#pragma once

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
    DebugLog();
    virtual ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    bool Initialize(const char* moduleName, const Storage::Key& key);
    bool Uninitialize();
    bool Trace(const char* sourceFile, unsigned line, int level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

private:
    bool m_bInitialized = false;
};

} // namespace VaDadavu

// The log object of this binary.
extern VaDadavu::DebugLog g_DebugLog;

#define DEBUG_LOG(level, ...) \
    ::g_DebugLog.Trace(__FILE__, __LINE__, ::VaDadavu::LogLevel::level, __VA_ARGS__)
