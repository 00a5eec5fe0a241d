// The framework's own lock classes: an abstract lock, a critical section and
// a scoped holder. The common library has a family of the same shape; the
// two are kept apart.
#pragma once

#include "platform/Locks.h"

class RareSyncObject {
public:
    virtual ~RareSyncObject() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// Recursive: the holder may take it again and must release it as often.
class CQnCriticalSection : public RareSyncObject {
public:
    CQnCriticalSection() = default;
    CQnCriticalSection(const CQnCriticalSection&) = delete;
    CQnCriticalSection& operator=(const CQnCriticalSection&) = delete;

    void Lock() override { m_CriticalSection.Enter(); }
    void Unlock() override { m_CriticalSection.Leave(); }

private:
    platform::RecursiveLock m_CriticalSection;
};

// Holds the lock for exactly its lifetime, also when the scope is left by
// an exception.
class RareSingleLock {
public:
    explicit RareSingleLock(RareSyncObject* pObject) : m_pObject(pObject) { m_pObject->Lock(); }
    virtual ~RareSingleLock() { m_pObject->Unlock(); }
    RareSingleLock(const RareSingleLock&) = delete;
    RareSingleLock& operator=(const RareSingleLock&) = delete;

private:
    RareSyncObject* m_pObject;
};
