#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/** The sender report rule of our RTCP, as plain bytes (RFC 3550, 6.4.1).

    Live packets reach a phone's SRTP encoder without passing the RTP session
    that writes the RTCP, so that session no longer knows what was sent. Every
    compound packet it writes for our SSRC is therefore made to begin with a
    sender report whose sender info is ours: a receiver report becomes a
    sender report with the same report blocks, a sender report has its sender
    info replaced, and everything after the first packet (SDES, BYE, feedback)
    is left as it was. No GStreamer here, so the rule is tested at byte speed. */
class SenderReport
{
public:
    /** What a sender report says of the stream (RFC 3550, 6.4.1). */
    struct SenderInfo
    {
        uint64_t ntp = 0;          // wall-clock time, NTP format: seconds since 1900 in the high 32 bits
        uint32_t rtpTimestamp = 0; // the same instant on the RTP clock
        uint32_t packets = 0;      // RTP packets sent since the start, resends included
        uint32_t octets = 0;       // their payload octets, headers not counted
    };

    static constexpr size_t senderInfoSize = 20;

    /** Rewrites a compound RTCP packet in place. False, and the bytes left as
        they were, when it does not begin with a well-formed SR or RR (RTCP
        version 2, lengths that fit) from this SSRC. */
    static bool rewrite (std::vector<uint8_t>& compound, uint32_t ssrc, const SenderInfo& info);

    /** The NTP timestamp of a wall-clock time in nanoseconds since 1970. */
    static uint64_t ntpFromUnixNs (int64_t unixNs) noexcept;
};
