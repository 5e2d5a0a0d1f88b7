/*
 * Judges whether the process can afford more descriptors or threads. descriptorsNow() and
 * threadsNow() fill a Use from the soft limits and /proc/self, and the two allows functions decide
 * from that snapshot alone, with no state between calls. A value of -1 means no limit in the limit
 * field but a failed count in inUse, so one allows and the other refuses.
 */
#include "http/guards/ServiceBudget.h"

#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/resource.h>

namespace
{
int64_t softLimit (int resource) noexcept
{
    rlimit limit {};

    if (::getrlimit (resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;

    return (int64_t) limit.rlim_cur;
}

int64_t openDescriptors() noexcept
{
    // The directory itself takes one while it is read, which is counted too: a
    // decision never leans on the last free one.
    DIR* dir = ::opendir ("/proc/self/fd");

    if (dir == nullptr)
        return -1; // no descriptor left even for this

    int64_t count = 0;

    // Entries are named by descriptor number; the test leaves out "." and "..".
    while (const auto* entry = ::readdir (dir))
        if (entry->d_name[0] != '.')
            ++count;

    ::closedir (dir);
    return count;
}

int64_t threadsOfProcess() noexcept
{
    FILE* file = std::fopen ("/proc/self/status", "r");

    if (file == nullptr)
        return -1;

    char line[256];
    int64_t threads = -1;

    while (std::fgets (line, sizeof (line), file) != nullptr)
    {
        if (std::strncmp (line, "Threads:", 8) == 0)
        {
            long long value = 0;

            if (std::sscanf (line + 8, "%lld", &value) == 1)
                threads = value;

            break;
        }
    }

    std::fclose (file);
    return threads;
}
} // namespace

bool ServiceBudget::allowsDescriptors (const Use& use, int64_t cost) noexcept
{
    if (use.inUse < 0)
        return false; // the count itself failed: there is nothing to spare

    if (use.limit < 0)
        return true;

    // With a limit of 1024 the service may reach 256 and the whole process 960: at serviceInUse
    // 250 a cost of 6 passes and 7 does not.
    return use.serviceInUse + cost <= use.limit / 4
        && use.inUse + cost <= use.limit - reserveDescriptors;
}

bool ServiceBudget::allowsThreads (const Use& use, int64_t cost) noexcept
{
    if (use.inUse < 0)
        return false;

    if (use.limit < 0)
        return true;

    return use.inUse + cost <= use.limit - reserveThreads;
}

ServiceBudget::Use ServiceBudget::descriptorsNow (int64_t serviceInUse)
{
    return { softLimit (RLIMIT_NOFILE), openDescriptors(), serviceInUse };
}

ServiceBudget::Use ServiceBudget::threadsNow()
{
    // The zero only fills serviceInUse, which allowsThreads() does not look at.
    return { softLimit (RLIMIT_NPROC), threadsOfProcess(), 0 };
}
