// The open-file limit on POSIX systems: the soft limit, raised to the hard one.
#include "filelimit.h"

#include <QDir>

#include <algorithm>
#include <sys/resource.h>

long FileLimit::raise()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refused raise is no error: limit keeps the old soft value and that is reported.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return -1;
    // Capped at 2^30 so the value fits a 32-bit long.
    return long(std::min<rlim_t>(limit.rlim_cur, rlim_t(1) << 30));
}

int FileLimit::openNow()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (!fds.exists())
        return -1;
    // The System filter is needed because links to sockets and pipes have no file behind them, and
    // QDir leaves those out otherwise.
    return int(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}
