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

bool inRange (int delay, int copies)
{
    return delay >= 1 && copies >= 1 && delay * copies <= DelayedCopies::maxSpanPackets;
}
} // namespace

DelayedCopies::DelayedCopies (int delay, int count)
    : delayPackets (inRange (delay, count) ? delay : 0), copies (inRange (delay, count) ? count : 0)
{
    for (auto& slot : slots)
        slot.bytes.reserve (kLargestPacket);
}

const DelayedCopies::Slot& DelayedCopies::slotBack (uint64_t packetsBack) const noexcept
{
    // kept > packetsBack; the ring holds the last maxSpanPackets + 1.
    return slots[(kept - 1 - packetsBack) % slots.size()];
}

void DelayedCopies::keep (const uint8_t* packet, size_t size, int64_t sentNs)
{
    if (copies == 0)
        return;

    // A packet too short to be RTP leaves an empty slot, which is never due.
    auto& slot = slots[kept % slots.size()];
    slot.bytes.assign (packet, packet + (size >= kRtpHeaderSize ? size : 0));
    slot.sentNs = sentNs;
    ++kept;
}

const std::vector<uint8_t>* DelayedCopies::due (int n) const
{
    if (n < 1 || n > copies)
        return nullptr;

    const auto back = (uint64_t) (n * delayPackets);

    if (kept <= back)
        return nullptr;

    const auto& last = slotBack (0);
    const auto& earlier = slotBack (back);

    if (last.bytes.empty() || earlier.bytes.empty())
        return nullptr;

    // The copy repeats the packet that many sequence numbers back, or
    // nothing: never audio from elsewhere in the stream.
    if ((uint16_t) (sequenceOf (last.bytes) - sequenceOf (earlier.bytes)) != (uint16_t) back)
        return nullptr;

    if (last.sentNs - earlier.sentNs > maxLateNs || last.sentNs < earlier.sentNs)
        return nullptr;

    return &earlier.bytes;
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
