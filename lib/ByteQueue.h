// Bytes that wait for their turn: what a peer has not taken yet, or what a
// session keeps back. An empty queue holds no memory, so an idle connection
// costs nothing; bytes that go out at once are never copied in.
#pragma once

#include <cstddef>

#include "platform/MemoryBlock.h"

class CByteQueue {
public:
    CByteQueue() = default;
    CByteQueue(const CByteQueue&) = delete;
    CByteQueue& operator=(const CByteQueue&) = delete;

    // False when no memory could be had; the queue is then unchanged.
    bool Append(const char* data, std::size_t length);
    const char* Data() const { return m_Block.Get() + m_Start; }
    std::size_t Size() const { return m_End - m_Start; }
    bool Empty() const { return m_End == m_Start; }
    // Drops the first length bytes (at most Size()); the last ones give
    // the memory back.
    void Consume(std::size_t length);
    void Clear();
    void Swap(CByteQueue& other);

private:
    platform::MemoryBlock m_Block;
    std::size_t m_Start = 0;
    std::size_t m_End = 0;
};
