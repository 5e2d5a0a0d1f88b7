#include "ThreadPriority.h"

#include <sched.h>
#include <sys/resource.h>

#ifndef SCHED_RESET_ON_FORK
 #define SCHED_RESET_ON_FORK 0x40000000
#endif

bool ThreadPriority::realtimeIsUnbounded() noexcept
{
    rlimit limit {};
    return getrlimit (RLIMIT_RTTIME, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY && limit.rlim_max == RLIM_INFINITY;
}

bool ThreadPriority::raiseCurrentThread() noexcept
{
    if (! realtimeIsUnbounded())
        return false;

    // On Linux, pid 0 is the calling thread, not the whole process.
    sched_param param {};
    param.sched_priority = realtimePriority;
    return sched_setscheduler (0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

void ThreadPriority::lowerCurrentThread() noexcept
{
    lowerThread (0);
}

void ThreadPriority::lowerThread (int threadId) noexcept
{
    const auto policy = sched_getscheduler (threadId);

    if (policy < 0)
        return;

    const auto base = policy & ~SCHED_RESET_ON_FORK;

    if (base != SCHED_RR && base != SCHED_FIFO)
        return;

    // Keeping the flag: dropping it is a privilege an ordinary user lacks.
    sched_param param {};
    sched_setscheduler (threadId, SCHED_OTHER | (policy & SCHED_RESET_ON_FORK), &param);
}
