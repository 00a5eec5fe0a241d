// Events and threads as waitable handles on POSIX. Each handle is a small
// heap object with a kind tag; waits with a time-out run on CLOCK_MONOTONIC
// so that a change of the wall clock cannot stretch or cut them.
#include "platform/Threads.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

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

Handle StartThread(ThreadEntry entry, void* argument, std::size_t stackBytes)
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
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0 && stackBytes != 0) {
        // Whole pages, and never below what the system takes at least.
        const long page = sysconf(_SC_PAGESIZE);
        const std::size_t pageBytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
        std::size_t size = (stackBytes + pageBytes - 1) / pageBytes * pageBytes;
        if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
        rc = pthread_attr_setstacksize(&attributes, size);
    }
    if (rc == 0) rc = pthread_create(&thread->thread, &attributes, RunThread, thread);
    pthread_attr_destroy(&attributes);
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

namespace {

[[maybe_unused]] constexpr unsigned char kUnusedStack = 0xA5;
// Below the frame that marks: what the marking itself and a signal may use.
[[maybe_unused]] constexpr std::size_t kMarkMargin = 4096;

// The lowest usable address of the calling thread's stack and its top,
// asked once per thread: glibc's answer takes and frees a few blocks of the
// thread's heap, and one of them (from calloc, which takes nothing back from
// the thread's cache of freed blocks) stayed in that cache each time, up to
// seven, for an idle session that asks every few seconds.
[[maybe_unused]] bool StackBounds(unsigned char** low, unsigned char** high)
{
    thread_local unsigned char* t_pLow = nullptr;
    thread_local unsigned char* t_pHigh = nullptr;
    if (t_pHigh == nullptr) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
        void* base = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attributes, &base, &size) == 0;
        pthread_attr_destroy(&attributes);
        if (!known || size == 0) return false;
        // The guard pages lie below the base glibc reports.
        t_pLow = static_cast<unsigned char*>(base);
        t_pHigh = static_cast<unsigned char*>(base) + size;
    }
    *low = t_pLow;
    *high = t_pHigh;
    return true;
}

} // namespace

// The sanitizers keep the stack's memory and what they know of it in step
// themselves: there nothing is given back, and nothing counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void ReleaseUnusedStack() {}

std::size_t StackResidentBytes()
{
    return 0;
}
#else
__attribute__((noinline)) void ReleaseUnusedStack()
{
    unsigned char *low, *high;
    if (!StackBounds(&low, &high)) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const std::uintptr_t pageBytes = static_cast<std::uintptr_t>(page);
    // What this call's own frame and the madvise below it use stays.
    constexpr std::uintptr_t kCallMargin = 1024;
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(low) + pageBytes - 1) / pageBytes * pageBytes;
    if (frame < start + kCallMargin + pageBytes) return;
    const std::uintptr_t end = (frame - kCallMargin) / pageBytes * pageBytes;
    // Advice only: a refusal leaves the pages where they were.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

std::size_t StackResidentBytes()
{
    unsigned char *low, *high;
    if (!StackBounds(&low, &high)) return 0;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    const std::uintptr_t pageBytes = static_cast<std::uintptr_t>(page);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(low) / pageBytes * pageBytes;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(high);
    const std::size_t pages = (end - start + pageBytes - 1) / pageBytes;
    // One byte a page, on the heap: the stack is what is being counted.
    std::unique_ptr<unsigned char[]> resident(new (std::nothrow) unsigned char[pages]);
    if (!resident || mincore(reinterpret_cast<void*>(start), end - start, resident.get()) != 0) return 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < pages; ++i) count += resident[i] & 1;
    return count * pageBytes;
}

#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void MarkStackUnused() {}

std::size_t StackHighWaterBytes()
{
    return 0;
}
#else
__attribute__((noinline)) void MarkStackUnused()
{
    unsigned char *low, *high;
    if (!StackBounds(&low, &high)) return;
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (frame <= reinterpret_cast<std::uintptr_t>(low) + kMarkMargin) return;
    unsigned char* below = reinterpret_cast<unsigned char*>(frame - kMarkMargin);
    // Through a volatile pointer, so that the stores are not left out.
    volatile unsigned char* p = low;
    while (p < below) *p++ = kUnusedStack;
}

std::size_t StackHighWaterBytes()
{
    unsigned char *low, *high;
    if (!StackBounds(&low, &high)) return 0;
    const volatile unsigned char* p = low;
    while (p < high && *p == kUnusedStack) ++p;
    return static_cast<std::size_t>(high - p);
}
#endif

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
