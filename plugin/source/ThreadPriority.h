#pragma once

/** The threads that carry audio to the phones once the host's audio thread has
    handed it over. On a machine busy with other work they must still run as
    soon as audio arrives, or the packets they send leave in bursts. */
struct ThreadPriority
{
    /** Puts the calling thread in round-robin real-time scheduling at a low
        priority: ahead of every ordinary thread, behind a host's audio threads,
        which run at tens. Where the system does not allow it (no real-time
        limit for this user), the thread keeps its ordinary priority and
        nothing is reported. True when the priority was raised. */
    static bool raiseCurrentThread() noexcept;

    static constexpr int realtimePriority = 3;
};
