#include "platform/MemoryBlock.h"

#include <windows.h>

namespace platform {

// The system reserves in 64 KiB steps: below kSystemBlockSize, blocks come
// from the heap, as a smaller reservation would waste most of its step.
void* TakeSystemPages(std::size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void GiveSystemPages(void* pages, std::size_t)
{
    // The whole reservation goes at once.
    VirtualFree(pages, 0, MEM_RELEASE);
}

std::size_t HeapBytesInUse()
{
    return 0;
}

bool IsMapped(const void* address)
{
    MEMORY_BASIC_INFORMATION info = {};
    return VirtualQuery(address, &info, sizeof(info)) == sizeof(info) && info.State != MEM_FREE;
}

} // namespace platform
