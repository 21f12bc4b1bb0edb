/*
 * Lifts the process's soft RLIMIT_NOFILE as far as the hard limit allows and reports the value
 * then in force.
 */
#include "open_file_limit.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#ifdef Q_OS_MACOS
#include <sys/syslimits.h>
#endif

long long OpenFileLimit::raiseToHard()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    rlim_t target = limit.rlim_max;
#ifdef Q_OS_MACOS
    // macOS refuses an unlimited soft limit for open files.
    if (target == RLIM_INFINITY || target > rlim_t(OPEN_MAX))
        target = OPEN_MAX;
#endif
    // Never lowers anything: a soft limit of 256 under a hard one of 4096 becomes 4096.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = target;
        // A refused change leaves the old limit in force, so that one is reported.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
#else
    return -1;
#endif
}
