#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** Later copies of each live RTP packet, sent again a few packets after it
    under its own sequence number, for a phone that can rebuild a lost packet
    from nothing else: its answer keeps no redundant audio, and it asks for no
    packet again (Firefox sends no NACK for audio even when told it may).

    A packet is lost for good only when the original and every copy fall: at
    3 % loss one copy leaves about 0.09 % of the packets lost, near what a
    listener hears as a click every ten seconds; two leave about 0.003 %. The
    copies go out `delayPackets` packets (10 ms each) apart, so that a short
    gap in the air seldom takes them all. All carry the very same bytes; the
    receiver's SRTP replay check discards a copy of a packet it already has,
    and takes the copy of one it never got as new.

    Driven by the streaming thread's live send and nothing else: each packet is
    kept as it goes out, and the ones kept delayPackets, 2 delayPackets ...
    before it are due to go out now. No timer, no thread; the slots' space is
    taken once. */
class DelayedCopies
{
public:
    /** How far back the last copy may lie, in packets. */
    static constexpr int maxSpanPackets = 8;

    /** The spacing and number of copies chosen by measurement (docs/benchmarks.md). */
    static constexpr int defaultDelayPackets = 3;
    static constexpr int defaultCopies = 2;

    /** A copy older than this when its turn comes is dropped: after a pause in
        the stream the phone has played past it (or its gap was concealed). */
    static constexpr int64_t maxLateNs = 200 * 1000 * 1000;

    /** No copies at all unless 1 <= copies and 1 <= delayPackets, with
        copies * delayPackets <= maxSpanPackets. */
    explicit DelayedCopies (int delayPackets = defaultDelayPackets, int copies = defaultCopies);

    /** Keeps this live packet, sent at sentNs. */
    void keep (const uint8_t* packet, size_t size, int64_t sentNs);

    /** The packet to send again now as copy n (1 = the nearest): the one kept
        n * delayPackets packets before the last, if that one is the packet as
        many sequence numbers back and was kept no more than maxLateNs before
        it; otherwise null. Valid until the next keep. */
    const std::vector<uint8_t>* due (int n) const;

    int getCopies() const noexcept { return copies; }

    /** Whether a phone whose answer is this SDP gets copies: its audio section
        keeps no redundant (red) format. */
    static bool isWantedBy (const std::string& answerSdp);

private:
    struct Slot
    {
        std::vector<uint8_t> bytes;
        int64_t sentNs = 0;
    };

    const Slot& slotBack (uint64_t packetsBack) const noexcept;

    const int delayPackets;
    const int copies;
    std::array<Slot, maxSpanPackets + 1> slots;
    uint64_t kept = 0;
};
