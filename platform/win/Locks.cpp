// The recursive lock as a Win32 critical section living in the lock's storage.
#include <windows.h>

#include <new>

#include "platform/Locks.h"

namespace platform {

namespace {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "critical section fits the lock's storage");
static_assert(alignof(CRITICAL_SECTION) <= 16, "critical section alignment fits the lock's storage");

CRITICAL_SECTION* Section(unsigned char* storage)
{
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

} // namespace

RecursiveLock::RecursiveLock()
{
    InitializeCriticalSection(new (m_storage) CRITICAL_SECTION);
}

RecursiveLock::~RecursiveLock()
{
    DeleteCriticalSection(Section(m_storage));
}

void RecursiveLock::Enter()
{
    EnterCriticalSection(Section(m_storage));
}

void RecursiveLock::Leave()
{
    LeaveCriticalSection(Section(m_storage));
}

} // namespace platform
