#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

/** Wraps Opus packets of 10 ms in RTP (RFC 3550, RFC 7587) for one phone, and
    keeps the recent ones so that a packet the phone reports lost can be sent
    again under its own sequence number.

    packetize runs on the streaming thread; lookUp on the library's thread that
    handles the phone's NACKs. */
class RtpOpusPacketizer
{
public:
    static constexpr uint32_t samplesPerPacket = 480; // 10 ms at Opus's 48 kHz clock
    static constexpr size_t storeSize = 512;
    static constexpr size_t headerSize = 12;

    RtpOpusPacketizer (uint32_t ssrc, int payloadType, uint16_t firstSequence, uint32_t firstTimestamp) noexcept;

    /** The next RTP packet around one Opus packet; valid until the next call. */
    const std::vector<uint8_t>& packetize (const uint8_t* opus, int size);

    /** Copies the kept packet with this sequence number into out; false when it
        is no longer kept. */
    bool lookUp (uint16_t sequence, std::vector<uint8_t>& out) const;

    /** The payload type of every packet from the next one on, for a peer
        whose answer settles it after the packetizer was made (redundant audio
        kept by a server we offered it to); given before the first packet, so
        the stream never changes its type. */
    void usePayloadType (int pt) noexcept { payloadType.store ((uint8_t) (pt & 0x7f), std::memory_order_relaxed); }

    uint32_t getSsrc() const noexcept { return ssrc; }

    /** The RTP timestamp of the packet packetize made last. */
    uint32_t getTimestamp() const noexcept { return timestamp; }

private:
    const uint32_t ssrc;
    std::atomic<uint8_t> payloadType;
    uint16_t sequence;
    uint32_t timestamp;
    std::vector<uint8_t> packet;

    mutable std::mutex storeMutex;
    std::array<std::vector<uint8_t>, storeSize> store;
};
