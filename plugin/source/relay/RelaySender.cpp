#include "RelaySender.h"

#include "UplinkWatch.h"

#include <shout/shout.h>

#include <thread>

RelaySender::RelaySender (shout_t& h, RelayQueue& q, std::atomic<int64_t>& sent, std::atomic<int64_t>& bytes)
    : handle (h), queue (q), framesSent (sent), bytesSent (bytes), batch ((size_t) RelayQueue::maxFrameBytes * batchFrames)
{
}

RelaySender::Result RelaySender::run (int stallTimeoutMs, int stableAfterMs, const StopCheck& shouldStop)
{
    using Clock = UplinkWatch::Clock;

    Result out;
    auto* s = &handle;
    const auto onAirSince = Clock::now();
    const auto stableAt = onAirSince + std::chrono::milliseconds (stableAfterMs);
    UplinkWatch watch (std::chrono::milliseconds (stallTimeoutMs), onAirSince);

    while (! (shouldStop && shouldStop()))
    {
        if (! out.stable && Clock::now() >= stableAt)
            out.stable = true;

        if (const auto before = shout_queuelen (s); before > 0)
        {
            // libshout keeps what the socket did not take and sends it first on
            // the next call; a call without data just flushes.
            const int r = shout_send (s, nullptr, 0);

            if (r != SHOUTERR_SUCCESS && r != SHOUTERR_BUSY)
            {
                out.reason = "connection lost";
                return out;
            }

            if (shout_queuelen (s) < before)
                watch.tookBytes (Clock::now());
        }

        const auto held = shout_queuelen (s);

        switch (watch.check (held, Clock::now()))
        {
            case UplinkWatch::Verdict::keepSending:
                break;

            case UplinkWatch::Verdict::serverStalled:
                out.reason = "server stalled";
                return out;

            case UplinkWatch::Verdict::uplinkTooSlow:
                // Reconnecting at once would cut the mount's listeners again
                // and again for nothing: the link will not be faster.
                out.reason = "uplink too slow";
                out.tooSlow = true;
                out.stable = false;
                return out;
        }

        if (held >= maxLibraryQueueBytes)
        {
            // The server is not taking what it got: the frames wait in the
            // relay's queue, which drops its oldest when full.
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
            continue;
        }

        size_t filled = 0;
        int frames = 0;

        while (frames < batchFrames)
        {
            const int n = queue.popFrame (batch.data() + filled);

            if (n <= 0)
                break;

            filled += (size_t) n;
            ++frames;
        }

        if (frames == 0)
        {
            queue.waitForFrames (held > 0 ? 10 : 50);
            continue;
        }

        const int r = shout_send (s, batch.data(), filled);

        if (r != SHOUTERR_SUCCESS && r != SHOUTERR_BUSY)
        {
            out.reason = "connection lost";
            return out;
        }

        if (shout_queuelen (s) < held + (ssize_t) filled)
            watch.tookBytes (Clock::now());

        framesSent.fetch_add (frames);
        bytesSent.fetch_add ((int64_t) filled);
    }

    return out;
}
