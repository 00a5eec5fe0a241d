#include "platform/MemoryBlock.h"

#include <windows.h>

#include <cstdlib>

#include "platform/BlockCache.h"

namespace platform {
namespace {

void* ReservePages(std::size_t size)
{
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* block, std::size_t)
{
    // The whole reservation goes at once.
    VirtualFree(block, 0, MEM_RELEASE);
}

BlockCache<ReservePages, FreePages>& Kept()
{
    static BlockCache<ReservePages, FreePages> kept;
    return kept;
}

} // namespace

void* AllocateBlock(std::size_t size)
{
    if (size == 0) return nullptr;
    // The system reserves in 64 KiB steps: a small block would waste most.
    if (size < kSystemBlockSize) return std::calloc(1, size);
    return Kept().Allocate(size);
}

void ReleaseBlock(void* block, std::size_t size)
{
    if (block == nullptr) return;
    if (size < kSystemBlockSize)
        std::free(block);
    else
        Kept().Release(block, size);
}

void TrimBlockCache()
{
    Kept().Trim();
}

bool IsMapped(const void* address)
{
    MEMORY_BASIC_INFORMATION info = {};
    return VirtualQuery(address, &info, sizeof(info)) == sizeof(info) && info.State != MEM_FREE;
}

} // namespace platform
