// Events and threads as waitable handles on POSIX. Each handle is a small
// heap object with a kind tag; waits with a time-out run on CLOCK_MONOTONIC
// so that a change of the wall clock cannot stretch or cut them.
#include "platform/Threads.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

namespace platform {

namespace {

enum class Kind : std::uint32_t { Event = 0x45564E54, Thread = 0x54485244, Dead = 0xDEADDEAD };

// What events and threads share: a flag that becomes true under a mutex and
// a condition variable that wakes its waiters.
struct Object {
    explicit Object(Kind k) : kind(k)
    {
        pthread_mutex_init(&mutex, nullptr);
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~Object()
    {
        kind = Kind::Dead;
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind kind;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signaled = false;
};

// A thread handle is owned by its holder and by the running thread; the last
// of the two to let go frees it, so the handle may be released while the
// thread still runs.
struct ThreadObject : Object {
    ThreadObject(ThreadEntry e, void* a) : Object(Kind::Thread), entry(e), argument(a) {}

    ThreadEntry entry;
    void* argument;
    pthread_t thread{};
    int references = 2;
};

Object* FromHandle(Handle handle, bool eventOnly)
{
    Object* object = static_cast<Object*>(handle);
    if (object == nullptr || (object->kind != Kind::Event && object->kind != Kind::Thread) ||
        (eventOnly && object->kind != Kind::Event)) {
        errno = EBADF;
        return nullptr;
    }
    return object;
}

void* RunThread(void* raw)
{
    ThreadObject* thread = static_cast<ThreadObject*>(raw);
    // Nothing may leave a thread's entry: an exception would end the process.
    try {
        thread->entry(thread->argument);
    } catch (abi::__forced_unwind&) {
        throw; // thread cancellation unwinds through here and must go on
    } catch (...) {
    }

    pthread_mutex_lock(&thread->mutex);
    thread->signaled = true;
    pthread_cond_broadcast(&thread->cond);
    // The holder released the handle earlier and detached us: ours is the last reference.
    const bool last = --thread->references == 0;
    pthread_mutex_unlock(&thread->mutex);
    if (last) delete thread;
    return nullptr;
}

timespec Deadline(unsigned milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

} // namespace

Handle NewManualEvent()
{
    Object* event = new (std::nothrow) Object(Kind::Event);
    if (event == nullptr) errno = ENOMEM;
    return event;
}

bool SignalEvent(Handle handle)
{
    Object* event = FromHandle(handle, true);
    if (event == nullptr) return false;
    pthread_mutex_lock(&event->mutex);
    event->signaled = true;
    pthread_cond_broadcast(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return true;
}

bool ResetEvent(Handle handle)
{
    Object* event = FromHandle(handle, true);
    if (event == nullptr) return false;
    pthread_mutex_lock(&event->mutex);
    event->signaled = false;
    pthread_mutex_unlock(&event->mutex);
    return true;
}

Handle StartThread(ThreadEntry entry, void* argument)
{
    if (entry == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    ThreadObject* thread = new (std::nothrow) ThreadObject(entry, argument);
    if (thread == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    int rc = pthread_create(&thread->thread, nullptr, RunThread, thread);
    if (rc != 0) {
        delete thread;
        errno = rc;
        return nullptr;
    }
    return thread;
}

WaitResult WaitHandle(Handle handle, unsigned milliseconds)
{
    Object* object = FromHandle(handle, false);
    if (object == nullptr) return WaitResult::Failed;
    const timespec deadline = milliseconds == kInfinite ? timespec{} : Deadline(milliseconds);
    pthread_mutex_lock(&object->mutex);
    int rc = 0;
    while (!object->signaled && rc != ETIMEDOUT) {
        if (milliseconds == kInfinite)
            pthread_cond_wait(&object->cond, &object->mutex);
        else
            rc = pthread_cond_timedwait(&object->cond, &object->mutex, &deadline);
    }
    const bool signaled = object->signaled;
    pthread_mutex_unlock(&object->mutex);
    return signaled ? WaitResult::Signaled : WaitResult::TimedOut;
}

bool ReleaseHandle(Handle handle)
{
    Object* object = FromHandle(handle, false);
    if (object == nullptr) return false;
    if (object->kind == Kind::Event) {
        delete object;
        return true;
    }
    ThreadObject* thread = static_cast<ThreadObject*>(object);
    pthread_mutex_lock(&thread->mutex);
    const bool finished = --thread->references == 0;
    // Still running: it frees the handle itself when it ends.
    if (!finished) pthread_detach(thread->thread);
    pthread_mutex_unlock(&thread->mutex);
    if (finished) {
        // The entry has returned; joining lets the thread's last instructions
        // and its stack go before the caller may unload this code.
        pthread_join(thread->thread, nullptr);
        delete thread;
    }
    return true;
}

unsigned long LastErrorCode()
{
    return static_cast<unsigned long>(errno);
}

void SetLastErrorCode(unsigned long code)
{
    errno = static_cast<int>(code);
}

void SleepMs(unsigned milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec left;
    left.tv_sec = milliseconds / 1000;
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace platform
