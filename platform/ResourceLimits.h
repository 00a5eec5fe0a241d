// Limits the system sets on one process.
#pragma once

namespace platform {

// Raises this process's limit of open descriptors (sockets and files) to
// at least `wanted`, as far as the hard limit allows, and returns the limit
// in force afterwards (never lowered); 0 when it cannot be read. Windows
// sets no such limit on sockets: there it returns `wanted`.
unsigned long RaiseOpenFileLimit(unsigned long wanted);

} // namespace platform
