#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

/** Builds the payloads of redundant audio (RFC 2198) around Opus for one
    phone: each carries the newest Opus packet and, ahead of it, the one or two
    sent before it, so that a packet lost on the air is rebuilt from the next
    one that arrives, with no round trip. Opus in its low-delay mode has no
    in-band recovery of its own.

    A payload is a header of four bytes for each earlier block (its payload
    type, how far behind the newest it lies in RTP time, 14 bits, and its
    length, 10 bits), one byte for the newest, then the blocks, oldest first.
    An earlier block goes in only if it lies strictly before the newest and at
    most `distance` packets behind it, fits its fields and the payload's size,
    and differs in time from every other block: after a lost, skipped or
    reordered packet nothing is repeated and nothing runs backwards.

    Pure bytes; the streaming thread alone calls it, and after the first
    packets it allocates nothing. */
class RedEncoder
{
public:
    /** Earlier packets each payload carries (measured: docs/benchmarks.md). */
    static constexpr int defaultDistance = 2;
    static constexpr int maxDistance = 2;

    static constexpr uint32_t samplesPerPacket = 480; // 10 ms at Opus's 48 kHz clock
    static constexpr uint32_t maxOffset = 0x3FFF;     // the header's 14 bits
    static constexpr size_t maxBlock = 0x3FF;         // the header's 10 bits

    /** What a payload may reach with its earlier blocks: with RTP's 12 bytes,
        SRTP's 10 and the IPv6 and UDP headers' 48, a datagram within the
        1280 bytes that every IPv6 link carries, so no path fragments it. */
    static constexpr size_t maxPayload = 1200;

    RedEncoder (int opusPayloadType, int distance = defaultDistance);

    /** The payload for the Opus packet of this RTP timestamp; valid until
        the next call. */
    const std::vector<uint8_t>& wrap (const uint8_t* opus, int size, uint32_t timestamp);

    int getDistance() const noexcept { return distance; }

private:
    struct Earlier
    {
        bool kept = false;
        uint32_t timestamp = 0;
        std::vector<uint8_t> bytes;
    };

    const uint8_t opusType;
    const int distance;
    std::array<Earlier, maxDistance> earlier; // the newest first
    std::vector<uint8_t> payload;
};
