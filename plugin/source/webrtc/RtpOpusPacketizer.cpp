#include "webrtc/RtpOpusPacketizer.h"

#include <cstring>

RtpOpusPacketizer::RtpOpusPacketizer (uint32_t s, int pt, uint16_t firstSequence, uint32_t firstTimestamp) noexcept
    : ssrc (s), payloadType ((uint8_t) (pt & 0x7f)), sequence (firstSequence), timestamp (firstTimestamp)
{
}

const std::vector<uint8_t>& RtpOpusPacketizer::packetize (const uint8_t* opus, int size)
{
    timestamp += samplesPerPacket;
    const auto seq = sequence++;

    packet.resize (headerSize + (size_t) size);
    packet[0] = 0x80; // version 2, no padding, extension or CSRC
    packet[1] = payloadType.load (std::memory_order_relaxed);
    packet[2] = (uint8_t) (seq >> 8);
    packet[3] = (uint8_t) seq;

    for (int i = 0; i < 4; ++i)
    {
        packet[(size_t) (4 + i)] = (uint8_t) (timestamp >> (24 - 8 * i));
        packet[(size_t) (8 + i)] = (uint8_t) (ssrc >> (24 - 8 * i));
    }

    std::memcpy (packet.data() + headerSize, opus, (size_t) size);

    std::lock_guard<std::mutex> l (storeMutex);
    store[seq % storeSize].assign (packet.begin(), packet.end());
    return packet;
}

bool RtpOpusPacketizer::lookUp (uint16_t seq, std::vector<uint8_t>& out) const
{
    std::lock_guard<std::mutex> l (storeMutex);
    const auto& slot = store[seq % storeSize];

    if (slot.size() < headerSize || ((slot[2] << 8) | slot[3]) != seq)
        return false;

    out = slot;
    return true;
}
