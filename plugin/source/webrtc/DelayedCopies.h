#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** A second copy of each live RTP packet, sent again a few packets later under
    its own sequence number, for a phone that can rebuild a lost packet from
    nothing else: its offer carries no redundant audio, and it asks for no
    packet again (Firefox sends no NACK for audio even when told it may).

    A drop on Wi-Fi is rarely alone in time, but rarely lasts tens of ms: the
    copy goes out `delayPackets` packets (10 ms each) after the original, so
    the two seldom fall into the same gap. Both carry the very same bytes; the
    receiver's SRTP replay check discards the copy of a packet it already has,
    and takes the copy of one it never got as new.

    Driven by the streaming thread's live send and nothing else: each packet is
    kept as it goes out, and the one kept `delayPackets` before it is handed
    back to go out now. No timer, no thread; the slots' space is taken once. */
class DelayedCopies
{
public:
    static constexpr int maxDelayPackets = 8;

    /** The copy's delay chosen by measurement (docs/benchmarks.md). */
    static constexpr int defaultDelayPackets = 3;

    /** A copy older than this when its turn comes is dropped: after a pause in
        the stream the phone has played past it (or its gap was concealed). */
    static constexpr int64_t maxLateNs = 200 * 1000 * 1000;

    /** delayPackets outside 1..maxDelayPackets makes no copies at all. */
    explicit DelayedCopies (int delayPackets = defaultDelayPackets);

    /** Keeps this live packet, sent at sentNs, and returns the packet to send
        again now: the one kept delayPackets packets before it, if that one is
        the packet delayPackets sequence numbers back and was kept no more
        than maxLateNs ago; otherwise null. Valid until the next call. */
    const std::vector<uint8_t>* keepAndTakeDue (const uint8_t* packet, size_t size, int64_t sentNs);

    /** Whether a phone whose answer is this SDP gets copies: its audio section
        keeps no redundant (red) format. */
    static bool isWantedBy (const std::string& answerSdp);

    int getDelayPackets() const noexcept { return delayPackets; }

private:
    struct Slot
    {
        std::vector<uint8_t> bytes;
        int64_t sentNs = 0;
    };

    const int delayPackets;
    std::array<Slot, maxDelayPackets + 1> slots;
    uint64_t kept = 0;
};
