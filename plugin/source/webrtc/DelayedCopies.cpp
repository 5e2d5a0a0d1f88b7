#include "webrtc/DelayedCopies.h"

#include <algorithm>
#include <cctype>

namespace
{
constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kLargestPacket = 1500; // one Ethernet frame: no RTP packet of ours is larger

uint16_t sequenceOf (const std::vector<uint8_t>& packet)
{
    return (uint16_t) ((packet[2] << 8) | packet[3]);
}
} // namespace

DelayedCopies::DelayedCopies (int delay)
    : delayPackets (delay >= 1 && delay <= maxDelayPackets ? delay : 0)
{
    for (auto& slot : slots)
        slot.bytes.reserve (kLargestPacket);
}

const std::vector<uint8_t>* DelayedCopies::keepAndTakeDue (const uint8_t* packet, size_t size, int64_t sentNs)
{
    if (delayPackets == 0 || size < kRtpHeaderSize)
        return nullptr;

    // One slot more than the delay: the packet due now is still kept when
    // the new one takes its own slot.
    const auto ring = (uint64_t) delayPackets + 1;
    auto& slot = slots[kept % ring];
    slot.bytes.assign (packet, packet + size);
    slot.sentNs = sentNs;
    ++kept;

    if (kept <= (uint64_t) delayPackets)
        return nullptr;

    const auto& due = slots[(kept - 1 - (uint64_t) delayPackets) % ring];

    // The copy repeats the packet delayPackets sequence numbers back, or
    // nothing: never audio from elsewhere in the stream.
    if ((uint16_t) (sequenceOf (slot.bytes) - sequenceOf (due.bytes)) != (uint16_t) delayPackets)
        return nullptr;

    if (sentNs - due.sentNs > maxLateNs || sentNs < due.sentNs)
        return nullptr;

    return &due.bytes;
}

bool DelayedCopies::isWantedBy (const std::string& answerSdp)
{
    // Only the audio section's formats count; a line is "a=rtpmap:<pt> red/48000/2".
    std::string lower (answerSdp.size(), '\0');
    std::transform (answerSdp.begin(), answerSdp.end(), lower.begin(),
                    [] (unsigned char c) { return (char) std::tolower (c); });

    bool inAudio = false;
    size_t start = 0;

    while (start < lower.size())
    {
        auto end = lower.find ('\n', start);
        if (end == std::string::npos)
            end = lower.size();

        const auto line = lower.substr (start, end - start);
        start = end + 1;

        if (line.rfind ("m=", 0) == 0)
            inAudio = line.rfind ("m=audio", 0) == 0;
        else if (inAudio && line.rfind ("a=rtpmap:", 0) == 0 && line.find (" red/") != std::string::npos)
            return false;
    }

    return true;
}
