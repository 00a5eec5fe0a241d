// Large blocks taken straight from the system and given back to it. The
// heap keeps what is freed for later (on Linux in one arena per thread, so
// a block freed by one connection's thread is never used by another), and a
// process that once held a buffer per connection would go on holding it.
// Here a few released blocks, a few MiB in all, are kept for whichever
// thread asks next; the rest go back at once.
#pragma once

#include <cstddef>

namespace platform {

// Blocks of at least this size are pages of the system's; smaller ones
// come from the heap, which keeps little of them and serves them without a
// system call (taking and giving back pages costs a process with many
// threads far more than a small block is worth).
constexpr std::size_t kSystemBlockSize = 64 * 1024;
// Released system blocks kept for the next taker: no more than this many,
// nor more bytes than this in all.
constexpr std::size_t kBlockCacheEntries = 16;
constexpr std::size_t kBlockCacheBytes = 4 * 1024 * 1024;

// A zero-filled, readable and writable block; 0 bytes or a refusal give
// none.
void* AllocateBlock(std::size_t size);
// Gives back what AllocateBlock gave (with the same size, which tells where
// it came from); null is ignored.
void ReleaseBlock(void* block, std::size_t size);
// Gives the kept blocks back to the system (when the module is unloaded).
void TrimBlockCache();
// The bytes the heap has handed out and not taken back, what its threads'
// caches hold included; 0 where the platform cannot tell (Windows).
std::size_t HeapBytesInUse();
// Whether the page at address belongs to the process (for tests that check
// a system block went back).
bool IsMapped(const void* address);

// The system's own calls behind the blocks, one pair per system; the rest
// (the heap for small blocks, the kept blocks) is the same everywhere.
// Readable, writable, zero-filled pages, or null.
void* TakeSystemPages(std::size_t size);
// Gives back all of what TakeSystemPages gave for that size.
void GiveSystemPages(void* pages, std::size_t size);

// Owns one such block.
class MemoryBlock {
public:
    MemoryBlock() = default;
    ~MemoryBlock() { Release(); }
    MemoryBlock(MemoryBlock&& other) noexcept : m_data(other.m_data), m_size(other.m_size)
    {
        other.m_data = nullptr;
        other.m_size = 0;
    }
    MemoryBlock& operator=(MemoryBlock&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_data = other.m_data;
            m_size = other.m_size;
            other.m_data = nullptr;
            other.m_size = 0;
        }
        return *this;
    }
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;

    // Gives back the block held, if any, and takes one of size bytes; false
    // (and none held) when the system has none to give.
    bool Allocate(std::size_t size)
    {
        Release();
        m_data = static_cast<char*>(AllocateBlock(size));
        m_size = m_data != nullptr ? size : 0;
        return m_data != nullptr;
    }
    void Release()
    {
        ReleaseBlock(m_data, m_size);
        m_data = nullptr;
        m_size = 0;
    }

    char* Get() const { return m_data; }
    std::size_t Size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace platform
