/*
 * Divides the file descriptors still free among jobs.
 */
#include "filelimit.h"

#include <algorithm>

int FileLimit::jobsAllowed(int wanted, long limit, int open)
{
    if (limit < 0)
        return wanted;
    const long room = limit - std::max(open, 0) - reserve;
    // Limit 256 with 10 open leaves 214 after the reserve, so 42 jobs.
    return int(std::clamp<long>(room / descriptorsPerJob, 1, std::max(wanted, 1)));
}
