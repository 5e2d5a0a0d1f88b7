#include "ThreadPriority.h"

#include <pthread.h>
#include <sched.h>

bool ThreadPriority::raiseCurrentThread() noexcept
{
    sched_param param {};
    param.sched_priority = realtimePriority;
    return pthread_setschedparam (pthread_self(), SCHED_RR, &param) == 0;
}
