// The module's own file: the instance handle its entry routine recorded.
#include <windows.h>

#include <atomic>

#include "platform/Module.h"

namespace platform {

namespace {

std::atomic<void*> g_instance{nullptr};

} // namespace

void RecordModuleInstance(void* instance)
{
    g_instance.store(instance, std::memory_order_release);
}

void* ModuleInstance()
{
    return g_instance.load(std::memory_order_acquire);
}

unsigned long ModuleFileName(void* instance, char* buffer, unsigned long size)
{
    return GetModuleFileNameA(static_cast<HMODULE>(instance), buffer, size);
}

} // namespace platform
