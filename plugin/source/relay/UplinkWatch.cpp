/*
 * Ends a connection whose send queue has stayed non-empty for the time-out, judging the cause by
 * when bytes last moved.
 */
#include "UplinkWatch.h"

UplinkWatch::UplinkWatch (std::chrono::milliseconds timeout, Clock::time_point onAirSince) noexcept
    : stallTimeout (timeout), lastEmpty (onAirSince), lastProgress (onAirSince)
{
}

void UplinkWatch::tookBytes (Clock::time_point now) noexcept
{
    lastProgress = now;
}

UplinkWatch::Verdict UplinkWatch::check (std::ptrdiff_t heldBytes, Clock::time_point now) noexcept
{
    if (heldBytes <= 0)
    {
        lastEmpty = now;
        lastProgress = now;
        return Verdict::keepSending;
    }

    if (now - lastEmpty < stallTimeout)
        return Verdict::keepSending;

    // With a 10 s time-out, bytes last taken 6 s ago mean stalled, 2 s ago too slow.
    return now - lastProgress >= stallTimeout / 2 ? Verdict::serverStalled : Verdict::uplinkTooSlow;
}
