// The part of the memory blocks that is the same on every system: small
// blocks from the heap, and released system blocks kept for the next taker.
// Giving pages back and taking them again costs a process with many threads
// a TLB shootdown on every processor it ran on and a fault per page; a
// burst of short retrievals paid that for every message. Only a few blocks
// are kept, and never more than kBlockCacheBytes.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/MemoryBlock.h"

namespace platform {
namespace {

// Pages are taken in classes, powers of two from kSystemBlockSize, so that
// a block of a nearby size can be reused; a block larger than the cache
// holds is taken at its own size and never kept.
std::size_t SystemBlockPages(std::size_t size)
{
    if (size > kBlockCacheBytes) return size;
    std::size_t pages = kSystemBlockSize;
    while (pages < size) pages *= 2;
    return pages;
}

class BlockCache {
public:
    BlockCache() = default;
    ~BlockCache() { Trim(); }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    void* Allocate(std::size_t size)
    {
        const std::size_t pages = SystemBlockPages(size);
        void* block = TakeKept(pages);
        if (block == nullptr) return TakeSystemPages(pages);
        // As zero-filled as fresh pages; what lies beyond size is never seen.
        std::memset(block, 0, size);
        return block;
    }

    void Release(void* block, std::size_t size)
    {
        const std::size_t pages = SystemBlockPages(size);
        if (!Keep(block, pages)) GiveSystemPages(block, pages);
    }

    void Trim()
    {
        Entry all[kBlockCacheEntries];
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            count = m_count;
            for (std::size_t i = 0; i < count; ++i) all[i] = m_entries[i];
            m_count = 0;
            m_bytes = 0;
        }
        for (std::size_t i = 0; i < count; ++i) GiveSystemPages(all[i].block, all[i].pages);
    }

private:
    struct Entry {
        void* block;
        std::size_t pages;
    };

    // Searched from the last kept: its pages are the likeliest in cache.
    void* TakeKept(std::size_t pages)
    {
        if (pages > kBlockCacheBytes) return nullptr;
        std::lock_guard<std::mutex> hold(m_lock);
        for (std::size_t i = m_count; i-- > 0;) {
            if (m_entries[i].pages != pages) continue;
            void* const block = m_entries[i].block;
            m_entries[i] = m_entries[--m_count];
            m_bytes -= pages;
            return block;
        }
        return nullptr;
    }

    bool Keep(void* block, std::size_t pages)
    {
        if (pages > kBlockCacheBytes) return false;
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_count == kBlockCacheEntries || m_bytes + pages > kBlockCacheBytes) return false;
        m_entries[m_count++] = Entry{block, pages};
        m_bytes += pages;
        return true;
    }

    std::mutex m_lock;
    Entry m_entries[kBlockCacheEntries] = {};
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
};

BlockCache& Kept()
{
    static BlockCache kept;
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

} // namespace platform
