/*
 * Thin wrappers over mmap, munmap, mallinfo2 and mincore: zero-filled private pages straight from
 * the kernel, the heap bytes malloc has handed out, and a probe for mapped addresses.
 */
#include "platform/MemoryBlock.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

void* TakeSystemPages(std::size_t size)
{
    void* const pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void GiveSystemPages(void* pages, std::size_t size)
{
    munmap(pages, size);
}

std::size_t HeapBytesInUse()
{
    return mallinfo2().uordblks;
}

bool IsMapped(const void* address)
{
    // mincore answers for mapped pages only.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore accepts only a page-aligned start: with 4096-byte pages, address 10000 becomes 8192.
    void* const start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
    unsigned char resident = 0;
    return mincore(start, 1, &resident) == 0;
}

} // namespace platform
