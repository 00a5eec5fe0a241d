/*
 * Reads and changes the soft limit on open descriptors, and counts the descriptors a newly started
 * program would inherit. A limit returned as 0 means unlimited or unreadable.
 */
#include "platform/OpenFiles.h"

#include <fcntl.h>
#include <sys/resource.h>

namespace platform {

unsigned long RaiseOpenFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // The soft limit may go up to the hard one without privileges; on failure the old value is
        // returned.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<unsigned long>(limit.rlim_cur);
}

bool SetOpenFileLimit(unsigned long value)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(value);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

unsigned long OpenFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned long InheritableDescriptors()
{
    unsigned long limit = OpenFileLimit();
    if (limit == 0 || limit > 65536) limit = 65536;
    unsigned long count = 0;
    for (int fd = 3; fd < static_cast<int>(limit); ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        // F_GETFD fails on a number that is not open, so gaps are skipped.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++count;
    }
    return count;
}

} // namespace platform
