// The recursive lock as a recursive pthread mutex living in the lock's storage.
#include "platform/Locks.h"

#include <new>

#include <pthread.h>

namespace platform {

namespace {

// The mutex lives inside the lock's raw storage, so a larger pthread_mutex_t has to stop the build
// instead of overrunning it.
static_assert(sizeof(pthread_mutex_t) <= 64, "mutex fits the lock's storage");
static_assert(alignof(pthread_mutex_t) <= 16, "mutex alignment fits the lock's storage");

pthread_mutex_t* Mutex(unsigned char* storage)
{
    // Valid only between the lock's constructor, which builds the mutex in these bytes, and its
    // destructor.
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

} // namespace

RecursiveLock::RecursiveLock()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The owning thread may Enter again; another thread gets in only after as many calls of Leave.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (m_storage) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock()
{
    pthread_mutex_destroy(Mutex(m_storage));
}

void RecursiveLock::Enter()
{
    pthread_mutex_lock(Mutex(m_storage));
}

void RecursiveLock::Leave()
{
    pthread_mutex_unlock(Mutex(m_storage));
}

} // namespace platform
