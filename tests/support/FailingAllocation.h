// Allocations that a test makes fail on purpose, on the calling thread only.
// Linked into a test program, the object replaces the global operator new
// and delete; nothing changes until a test asks for a failure.
#pragma once

namespace testing_support {

// After `skip` allocations that succeed, the next `count` through operator
// new on the calling thread fail: nothrow new gives null, the others throw
// std::bad_alloc.
void FailAllocations(int count, int skip = 0);
// Allocations refused on the calling thread since the last FailAllocations.
int FailedAllocations();

} // namespace testing_support
