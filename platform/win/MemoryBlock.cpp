#include "platform/MemoryBlock.h"

#include <windows.h>

#include <cstdlib>

namespace platform {

void* AllocateBlock(std::size_t size)
{
    if (size == 0) return nullptr;
    // The system reserves in 64 KiB steps: a small block would waste most.
    if (size < kSystemBlockSize) return std::calloc(1, size);
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleaseBlock(void* block, std::size_t size)
{
    if (block == nullptr) return;
    if (size < kSystemBlockSize) {
        std::free(block);
        return;
    }
    // The whole reservation goes at once.
    VirtualFree(block, 0, MEM_RELEASE);
}

bool IsMapped(const void* address)
{
    MEMORY_BASIC_INFORMATION info = {};
    return VirtualQuery(address, &info, sizeof(info)) == sizeof(info) && info.State != MEM_FREE;
}

} // namespace platform
