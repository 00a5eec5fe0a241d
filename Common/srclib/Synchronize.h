// Lock classes of the common library.
#pragma once

#include "platform/Locks.h"

namespace VaDadavu {
namespace Synchronize {

class Base {
public:
    virtual ~Base() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// A critical section: waits without time-out; the holder may lock it again
// and must unlock it as often.
class CriticalSection : public Base {
public:
    void Lock() override { m_Section.Enter(); }
    void Unlock() override { m_Section.Leave(); }

private:
    platform::RecursiveLock m_Section;
};

// Releases a lock that its owner has already taken, on every way out.
class SingleLock {
public:
    explicit SingleLock(Base* lock) : m_pLock(lock) {}
    virtual ~SingleLock()
    {
        if (m_pLock) m_pLock->Unlock();
    }
    SingleLock(const SingleLock&) = delete;
    SingleLock& operator=(const SingleLock&) = delete;

private:
    Base* m_pLock;
};

} // namespace Synchronize
} // namespace VaDadavu
