/*
 * Every form of operator new ends in Allocate, which either refuses or passes the request to
 * malloc, and every form of delete hands its pointer to free. FailAllocations arms the
 * thread-local counters that Allocate works down, so other threads never see a failure.
 */
#include "tests/support/FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int t_nSkip = 0;
thread_local int t_nFail = 0;
thread_local int t_nFailed = 0;

void* Allocate(std::size_t size) noexcept
{
    if (t_nFail > 0) {
        // The skip counts down only while failures are pending: FailAllocations(1, 2) lets two
        // allocations through, refuses the third, and from then on everything reaches malloc
        // again.
        if (t_nSkip > 0) {
            --t_nSkip;
        } else {
            --t_nFail;
            ++t_nFailed;
            return nullptr;
        }
    }
    // malloc(0) may return null, which AllocateOrThrow would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size)
{
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

namespace testing_support {

void FailAllocations(int count, int skip)
{
    t_nSkip = skip;
    t_nFail = count;
    t_nFailed = 0;
}

int FailedAllocations()
{
    return t_nFailed;
}

} // namespace testing_support

void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
