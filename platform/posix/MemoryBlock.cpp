#include "platform/MemoryBlock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/BlockCache.h"

namespace platform {
namespace {

void* MapPages(std::size_t size)
{
    void* const block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void UnmapPages(void* block, std::size_t size)
{
    munmap(block, size);
}

BlockCache<MapPages, UnmapPages>& Kept()
{
    static BlockCache<MapPages, UnmapPages> kept;
    return kept;
}

} // namespace

void* AllocateBlock(std::size_t size)
{
    if (size == 0) return nullptr;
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
    // mincore answers for mapped pages only.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* const start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
    unsigned char resident = 0;
    return mincore(start, 1, &resident) == 0;
}

} // namespace platform
