#pragma once

/** The threads that carry audio to the phones once the host's audio thread has
    handed it over. On a machine busy with other work they must still run as
    soon as audio arrives, or the packets they send leave in bursts.

    A real-time thread inside someone else's process is a risk to that process,
    so the raise is narrow:
    - Only where RLIMIT_RTTIME is unlimited. A session manager that grants
      real-time scheduling through rtkit sets that limit (rtkit insists on it),
      and a real-time thread that runs past it without blocking gets SIGXCPU,
      whose default action ends the whole DAW. Our sending threads block every
      10 ms, but a GStreamer thread cannot be proven to do so under every
      fault, so with a limit set they stay ordinary: late packets cost a
      listener a click, a kill costs the producer the session.
    - Never inherited: threads that a raised thread starts (GStreamer's clock,
      GLib's pools) begin at the ordinary priority.
    - Undone when the work ends, so that a pooled thread does not carry the
      priority into whatever task it runs next. */
struct ThreadPriority
{
    /** Puts the calling thread in round-robin real-time scheduling at a low
        priority: ahead of every ordinary thread, behind a host's audio threads,
        which run at tens. Where RLIMIT_RTTIME is set, or the system does not
        allow it (no real-time limit for this user), the thread keeps its
        ordinary priority and nothing is reported. True when the priority was
        raised. */
    static bool raiseCurrentThread() noexcept;

    /** Back to ordinary scheduling, if the calling thread was real-time. */
    static void lowerCurrentThread() noexcept;

    /** The same for another thread of this process, by its kernel id. */
    static void lowerThread (int threadId) noexcept;

    /** Whether a thread that raised itself now would be allowed to stay
        real-time however long it ran: RLIMIT_RTTIME is unlimited. Read afresh
        each time, as an administrator can set it while the DAW runs. */
    static bool realtimeIsUnbounded() noexcept;

    static constexpr int realtimePriority = 3;
};
