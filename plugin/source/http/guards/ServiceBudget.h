#pragma once

#include <cstdint>

/** How much of its host's process the streaming service may take: descriptors
    (every listener, worker and WebRTC peer holds some) and threads (every
    WebRTC peer runs several).

    The plug-in lives inside a DAW that must still open and save its session
    files, load samples and plug-ins: a DAW that cannot get a descriptor loses
    work, and GLib aborts the whole process when it cannot make the pipes of a
    new main context. So the service may hold at most a quarter of the soft
    descriptor limit, and never takes one of the last reserveDescriptors free
    ones, whoever holds the rest.

    The limits are read at every decision, never kept: DAWs raise their own
    limit as they start, and an administrator may lower it (prlimit) while the
    DAW runs. (The event loop's check of new connections reads them once for
    each run of accepts, and counts what the run itself opens: see
    Admission::beginAccepts.) */
class ServiceBudget
{
public:
    static constexpr int64_t reserveDescriptors = 64;
    static constexpr int64_t reserveThreads = 64;

    /** A resource as the decision sees it. limit < 0: unlimited. */
    struct Use
    {
        int64_t limit = -1;        // the process's soft limit
        int64_t inUse = 0;         // held by the whole process
        int64_t serviceInUse = 0;  // held by this service (part of inUse)
    };

    /** Whether cost more descriptors may be taken. */
    static bool allowsDescriptors (const Use& use, int64_t cost) noexcept;

    /** Whether cost more threads may be made. The thread limit is counted per
        user, not per process, so only the process's own threads are known:
        the reserve keeps a margin for the rest. */
    static bool allowsThreads (const Use& use, int64_t cost) noexcept;

    /** The process's descriptors now, with the service's share as given. */
    static Use descriptorsNow (int64_t serviceInUse);

    /** The process's threads now. */
    static Use threadsNow();
};
