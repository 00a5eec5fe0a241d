// Limits the system sets on one process.
#pragma once

#include <climits>

namespace platform {

// What RaiseOpenFileLimit answers where the system sets no limit (Windows
// on sockets, or an unlimited POSIX one).
constexpr unsigned long kNoOpenFileLimit = ULONG_MAX;

// Raises this process's limit of open descriptors (sockets and files) to
// at least `wanted`, as far as the hard limit allows, and returns the limit
// in force afterwards (never lowered); 0 when it cannot be read.
unsigned long RaiseOpenFileLimit(unsigned long wanted);

} // namespace platform
