#include "lib/ByteQueue.h"

#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kLeastBlock = 4096;

std::size_t BlockFor(std::size_t needed)
{
    std::size_t size = kLeastBlock;
    while (size < needed) size *= 2;
    return size;
}

} // namespace

bool CByteQueue::Append(const char* data, std::size_t length)
{
    if (length == 0) return true;
    const std::size_t size = Size();
    if (m_End + length <= m_Block.Size()) {
        std::memcpy(m_Block.Get() + m_End, data, length);
        m_End += length;
        return true;
    }
    // Room at the front is used before a larger block is taken.
    if (size + length <= m_Block.Size()) {
        std::memmove(m_Block.Get(), Data(), size);
    } else {
        platform::MemoryBlock larger;
        if (!larger.Allocate(BlockFor(size + length))) return false;
        if (size > 0) std::memcpy(larger.Get(), Data(), size);
        m_Block = std::move(larger);
    }
    m_Start = 0;
    m_End = size;
    std::memcpy(m_Block.Get() + m_End, data, length);
    m_End += length;
    return true;
}

void CByteQueue::Consume(std::size_t length)
{
    if (length >= Size()) {
        Clear();
        return;
    }
    m_Start += length;
}

void CByteQueue::Clear()
{
    m_Block.Release();
    m_Start = 0;
    m_End = 0;
}

void CByteQueue::Swap(CByteQueue& other)
{
    std::swap(m_Block, other.m_Block);
    std::swap(m_Start, other.m_Start);
    std::swap(m_End, other.m_End);
}
