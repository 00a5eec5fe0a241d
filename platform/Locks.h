// A recursive lock: a Win32 critical section, a recursive mutex on POSIX.
#pragma once

namespace platform {

class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    // Waits without time-out; the holder may enter again and must leave as
    // often as it entered.
    void Enter();
    void Leave();

private:
    alignas(16) unsigned char m_storage[64];
};

} // namespace platform
