// Limits on POSIX: the descriptor limit is RLIMIT_NOFILE's soft value.
#include "platform/ResourceLimits.h"

#include <sys/resource.h>

namespace platform {

// Lifts the soft limit to the wanted count, or to the hard limit if that is lower, and returns the
// soft value in force afterwards, or 0 when it cannot be read.
unsigned long RaiseOpenFileLimit(unsigned long wanted)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        // With a hard limit of 4096, a wanted 10000 becomes 4096.
        raised.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted) ? wanted : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return kNoOpenFileLimit;
    return static_cast<unsigned long>(limit.rlim_cur);
}

} // namespace platform
