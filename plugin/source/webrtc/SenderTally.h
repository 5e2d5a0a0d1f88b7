#pragma once

#include "webrtc/SenderReport.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

/** What one peer's sender reports say: the packets and payload octets sent
    so far, and where the RTP clock stands now, extrapolated from the last live
    packet (a resend repeats an old timestamp, so it is counted but moves no
    clock). The streaming thread notes live packets, the thread that answers
    NACKs notes resends, and the RTCP thread reads; times are passed in, so the
    rule can be tested without a clock. */
class SenderTally
{
public:
    static constexpr uint32_t rtpClockRate = 48000;

    void noteLive (uint32_t rtpTimestamp, size_t payloadSize, int64_t steadyNs) noexcept;
    void noteResend (size_t payloadSize) noexcept;

    /** The sender info for a report made now; none before the first live packet. */
    std::optional<SenderReport::SenderInfo> infoAt (int64_t steadyNs, int64_t unixNs) const noexcept;

private:
    mutable std::mutex mutex;
    bool anyLive = false;
    uint32_t lastTimestamp = 0;
    int64_t lastSteadyNs = 0;
    uint32_t packets = 0; // both wrap, as the report's fields do
    uint32_t octets = 0;
};
