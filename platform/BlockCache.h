// Released system blocks kept for the next taker, shared by the two
// implementations of MemoryBlock.h. Giving pages back and taking them again
// costs a process with many threads a TLB shootdown on every CPU it ran on
// and a fault per page; a burst of short retrievals paid that for every
// message. Only a few blocks are kept, and never more than kBlockCacheBytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/MemoryBlock.h"

namespace platform {

constexpr std::size_t kBlockCacheBytes = 4 * 1024 * 1024;
constexpr std::size_t kBlockCacheEntries = 16;

// Pages are taken in classes, powers of two from kSystemBlockSize, so that
// a block of a nearby size can be reused; a block larger than the cache
// holds is taken at its own size and never kept.
inline std::size_t SystemBlockPages(std::size_t size)
{
    if (size > kBlockCacheBytes) return size;
    std::size_t pages = kSystemBlockSize;
    while (pages < size) pages *= 2;
    return pages;
}

// TakePages/GivePages: the system's own calls, for a page-aligned size.
template <void* (*TakePages)(std::size_t), void (*GivePages)(void*, std::size_t)>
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
        if (block == nullptr) return TakePages(pages);
        // As zero-filled as fresh pages; what lies beyond size is never seen.
        std::memset(block, 0, size);
        return block;
    }

    void Release(void* block, std::size_t size)
    {
        const std::size_t pages = SystemBlockPages(size);
        if (!Keep(block, pages)) GivePages(block, pages);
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
        for (std::size_t i = 0; i < count; ++i) GivePages(all[i].block, all[i].pages);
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

} // namespace platform
