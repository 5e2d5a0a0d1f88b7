#pragma once

#include <array>
#include <cstdint>

/** Decides which of one phone's retransmission requests are answered.

    A NACK costs the phone a few bytes and us a whole packet on the air, and one
    NACK can name dozens of packets, so a phone (or anyone who can write RTCP on
    its connection) could make us flood a shared Wi-Fi many times over the
    stream's own rate. Two rules stop that while letting real losses through:
    each packet goes out again at most once per repeat interval, and resends
    draw on a token bucket that refills at a fixed share of the stream's rate.

    Not thread-safe: its owner serialises the calls. */
class RetransmitBudget
{
public:
    // A browser that only receives has no round-trip measure and asks again
    // for a packet still missing after its default of 100 ms; anything sooner
    // is one loss reported twice (GStreamer turns overlapping NACK ranges into
    // one request per packet each time).
    static constexpr int64_t repeatIntervalMs = 80;

    // Half of the stream's 100 packets a second: a phone losing that much needs
    // a better spot, not more of the air. The burst covers a Wi-Fi dropout of a
    // quarter of a second, whose every packet is asked for at once.
    static constexpr int packetsPerSecond = 50;
    static constexpr int burst = 25;

    RetransmitBudget() noexcept;

    /** Whether the packet with this sequence number may go out again now. */
    bool mayResend (uint16_t sequence, int64_t nowMs) noexcept;

    /** The packet went out again: records it against both rules. Only after
        mayResend said yes. */
    void spend (uint16_t sequence, int64_t nowMs) noexcept;

private:
    void refill (int64_t nowMs) noexcept;

    struct Slot
    {
        int32_t sequence = -1; // -1: never resent
        int64_t atMs = 0;
    };

    // Keyed like the packet store: a packet older than this is no longer kept.
    std::array<Slot, 512> lastResent {};
    double tokens = burst;
    int64_t refilledAtMs = -1;
};
