// Limits on Windows: sockets are kernel handles without a per-process cap
// that a program could raise.
#include "platform/ResourceLimits.h"

namespace platform {

unsigned long RaiseOpenFileLimit(unsigned long)
{
    return kNoOpenFileLimit;
}

} // namespace platform
