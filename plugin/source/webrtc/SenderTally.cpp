#include "webrtc/SenderTally.h"

void SenderTally::noteLive (uint32_t rtpTimestamp, size_t payloadSize, int64_t steadyNs) noexcept
{
    std::lock_guard<std::mutex> l (mutex);
    anyLive = true;
    lastTimestamp = rtpTimestamp;
    lastSteadyNs = steadyNs;
    ++packets;
    octets += (uint32_t) payloadSize;
}

void SenderTally::noteResend (size_t payloadSize) noexcept
{
    std::lock_guard<std::mutex> l (mutex);
    ++packets;
    octets += (uint32_t) payloadSize;
}

std::optional<SenderReport::SenderInfo> SenderTally::infoAt (int64_t steadyNs, int64_t unixNs) const noexcept
{
    std::lock_guard<std::mutex> l (mutex);

    if (! anyLive)
        return std::nullopt;

    // The live packet's timestamp is the instant it was sent; the report's
    // instant lies that much later on the same clock. A report that somehow
    // reads an earlier time says the last packet's own timestamp.
    const auto elapsedNs = steadyNs > lastSteadyNs ? steadyNs - lastSteadyNs : 0;
    const auto seconds = (uint64_t) elapsedNs / 1000000000u;
    const auto rest = (uint64_t) elapsedNs % 1000000000u;
    const auto ticks = seconds * rtpClockRate + rest * rtpClockRate / 1000000000u;

    SenderReport::SenderInfo info;
    info.ntp = SenderReport::ntpFromUnixNs (unixNs);
    info.rtpTimestamp = lastTimestamp + (uint32_t) ticks;
    info.packets = packets;
    info.octets = octets;
    return info;
}
