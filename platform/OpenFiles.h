// How many descriptors (sockets, files) a process may hold open at once.
#pragma once

namespace platform {

// Raises the soft limit on open descriptors to the hard limit and returns
// the limit now in force; 0 where the system sets no such limit (Windows).
unsigned long RaiseOpenFileLimit();
// Sets the soft limit (for tests that run out of descriptors on purpose);
// false where there is no such limit or the system refused.
bool SetOpenFileLimit(unsigned long limit);
// The soft limit in force; 0 where there is none.
unsigned long OpenFileLimit();
// Descriptors from 3 up that a program started now would inherit (POSIX);
// 0 on Windows, whose handles are not counted so.
unsigned long InheritableDescriptors();

} // namespace platform
