#pragma once

#include <chrono>
#include <cstddef>

/** Tells a server that stopped reading from an uplink too slow for the stream,
    from what libshout still holds and when the socket last took bytes.

    A server that stopped reading takes nothing once the kernel's buffers are
    full; an uplink slower than the stream keeps taking bytes, only fewer than
    the stream makes. Either way libshout's own queue never empties. When it
    has not emptied for the stall time-out, the connection ends: as stalled
    when the socket took nothing in the last half of it, else as too slow. */
class UplinkWatch
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict
    {
        keepSending,
        serverStalled,
        uplinkTooSlow
    };

    UplinkWatch (std::chrono::milliseconds stallTimeout, Clock::time_point onAirSince) noexcept;

    /** The socket took some of what libshout held. */
    void tookBytes (Clock::time_point now) noexcept;

    /** What libshout holds after its latest send; nothing held is the sign
        that the link keeps up. */
    Verdict check (std::ptrdiff_t heldBytes, Clock::time_point now) noexcept;

private:
    std::chrono::milliseconds stallTimeout;
    Clock::time_point lastEmpty;
    Clock::time_point lastProgress;
};
