// Windows has no per-process limit on open files to raise: files and sockets are handles,
// bounded only by memory.
#include "filelimit.h"

long FileLimit::raise()
{
    return -1;
}

int FileLimit::openNow()
{
    return -1;
}
