/*
 * Fixes StartThread's default stack at compile time: 128 KiB, or 1 MiB when either sanitizer macro
 * is defined.
 */
#include "platform/Threads.h"

namespace platform {

std::size_t SessionStackBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 1024 * 1024;
#else
    return 128 * 1024;
#endif
}

} // namespace platform
