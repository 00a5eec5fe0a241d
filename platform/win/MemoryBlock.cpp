#include "platform/MemoryBlock.h"

#include <windows.h>

namespace platform {

void* AllocateBlock(std::size_t size)
{
    if (size == 0) return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleaseBlock(void* block, std::size_t)
{
    // The whole reservation goes at once; the size is the system's to know.
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

bool IsMapped(const void* address)
{
    MEMORY_BASIC_INFORMATION info = {};
    return VirtualQuery(address, &info, sizeof(info)) == sizeof(info) && info.State != MEM_FREE;
}

} // namespace platform
