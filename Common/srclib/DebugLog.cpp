#include "Common/srclib/DebugLog.h"

// Built before any other global of the module and gone after them.
VaDadavu::DebugLog g_DebugLog __attribute__((init_priority(101)));

namespace VaDadavu {

DebugLog::DebugLog() = default;
DebugLog::~DebugLog() = default;

bool DebugLog::Initialize(const char*, const Storage::Key&)
{
    return false;
}

bool DebugLog::Uninitialize()
{
    if (!m_bInitialized) return false;
    m_bInitialized = false;
    return true;
}

bool DebugLog::Trace(const char*, unsigned, int, const char*, ...)
{
    // Silent until the trace library is bound.
    return false;
}

} // namespace VaDadavu
