// The sender report rule at byte level: which compound packets it rewrites and
// how, and the tally behind it (counts, and the RTP clock between packets).

#include "webrtc/SenderReport.h"
#include "webrtc/SenderTally.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 42;

// Network byte order, highest byte first: word (42) is 0, 0, 0, 42.
Bytes word (uint32_t v) { return { (uint8_t) (v >> 24), (uint8_t) (v >> 16), (uint8_t) (v >> 8), (uint8_t) v }; }

Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat (uint8_t value, size_t n) { return Bytes (n, value); }

/** An RTCP packet's first word: version 2, padding, count, type, length in words less one. */
Bytes head (uint8_t type, int count, size_t bodyBytes, bool padding = false)
{
    // bodyBytes leaves out these four header bytes and must be a multiple of 4, or the division
    // drops the rest. A body of 4 gives 8 / 4 - 1 = 1, a body of 24 gives 6.
    const auto words = (uint32_t) ((4 + bodyBytes) / 4 - 1);
    // The count shares its byte with the version and padding bits and has the low five bits, so it
    // must stay below 32.
    return { (uint8_t) (0x80 | (padding ? 0x20 : 0) | count), type, (uint8_t) (words >> 8), (uint8_t) words };
}

// A report block is 24 bytes long. The fill value only marks it, so a block that is lost, moved or
// swapped shows in the comparison.
Bytes block (uint8_t fill) { return repeat (fill, 24); }

// What the RTP session writes after its report: SDES with CNAME "ovm".
const Bytes kSdes = Bytes { 0x81, 202, 0, 3 } + word (kSsrc) + Bytes { 1, 3, 'o', 'v', 'm', 0, 0, 0 };

const SenderReport::SenderInfo kInfo { 0x0102030405060708ull, 0x11121314, 0x21222324, 0x31323334 };
// kInfo as it goes on the wire, 20 bytes: the NTP time as high and low word, then the three 32-bit
// fields. No byte value repeats, so a swapped field or byte order cannot pass.
const Bytes kInfoBytes = word (0x01020304) + word (0x05060708) + word (0x11121314) + word (0x21222324) + word (0x31323334);
const Bytes kOldInfo = repeat (0xee, 20);

struct Case
{
    std::string name;
    Bytes in;
    bool rewritten;
    Bytes out; // when rewritten
};

std::vector<Case> cases()
{
    const auto rr0 = head (201, 0, 4) + word (kSsrc);
    // Its length field is 13. The rewrite inserts 20 bytes of sender info, five words, so the
    // expected packet's length is 18.
    const auto rr2 = head (201, 2, 4 + 48) + word (kSsrc) + block (0xa1) + block (0xa2);
    const auto sr1 = head (200, 1, 4 + 20 + 24) + word (kSsrc) + kOldInfo + block (0xb1);

    // The refused rows each break one condition. A length of 9 claims 40 bytes where 8 are
    // present, and a count of 2 needs 48 bytes of blocks where 24 follow.
    return {
        { "a receiver report with no blocks becomes a sender report", rr0 + kSdes, true,
          head (200, 0, 24) + word (kSsrc) + kInfoBytes + kSdes },
        { "a receiver report keeps its blocks, after the sender info", rr2 + kSdes, true,
          head (200, 2, 4 + 20 + 48) + word (kSsrc) + kInfoBytes + block (0xa1) + block (0xa2) + kSdes },
        { "a sender report has its sender info replaced", sr1 + kSdes, true,
          head (200, 1, 4 + 20 + 24) + word (kSsrc) + kInfoBytes + block (0xb1) + kSdes },
        { "a report alone, with nothing after it", rr0, true, head (200, 0, 24) + word (kSsrc) + kInfoBytes },
        { "another SSRC's report", head (201, 0, 4) + word (kSsrc + 1) + kSdes, false, {} },
        { "not RTCP version 2", Bytes { 0x40, 201, 0, 1 } + word (kSsrc), false, {} },
        { "SDES first", kSdes + rr0, false, {} },
        { "a length past the end", Bytes { 0x80, 201, 0, 9 } + word (kSsrc), false, {} },
        { "more blocks than the length holds", head (201, 2, 4 + 24) + word (kSsrc) + block (0xa1), false, {} },
        { "a sender report too short for its sender info", head (200, 0, 12) + word (kSsrc) + repeat (0, 8), false, {} },
        { "padding on the first packet", head (201, 0, 8, true) + word (kSsrc) + Bytes { 0, 0, 0, 4 }, false, {} },
        { "shorter than a header", Bytes { 0x80, 201, 0, 1, 0, 0 }, false, {} },
        { "nothing", {}, false, {} },
    };
}
} // namespace

TEST (SenderReport, RewritesOnlyOurOwnWellFormedReports)
{
    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.name);
        auto bytes = c.in;
        EXPECT_EQ (SenderReport::rewrite (bytes, kSsrc, kInfo), c.rewritten);
        // rewrite() works in place, so a refused packet must also come back unchanged, not just
        // return false.
        EXPECT_EQ (bytes, c.rewritten ? c.out : c.in);
    }
}

TEST (SenderReport, NtpTimeCountsFrom1900WithAFractionOfTwoToThe32)
{
    // Seconds from 1900 to 1970. They go in the upper 32 bits and the fraction in the lower: 1.5 s
    // gives era + 1 and half of 2^32, which is 0x80000000.
    constexpr uint64_t era = 2208988800ull;
    EXPECT_EQ (SenderReport::ntpFromUnixNs (0), era << 32);
    EXPECT_EQ (SenderReport::ntpFromUnixNs (1500000000), ((era + 1) << 32) | 0x80000000u);
    EXPECT_EQ (SenderReport::ntpFromUnixNs (250000000), (era << 32) | 0x40000000u);
    // 1 January 2027, 00:00:00 UTC.
    EXPECT_EQ (SenderReport::ntpFromUnixNs (1798761600ll * 1000000000ll) >> 32, 1798761600ull + era);
}

TEST (SenderTally, CountsEveryPacketAndRunsTheClockFromTheLastLiveOne)
{
    SenderTally tally;
    EXPECT_FALSE (tally.infoAt (0, 0).has_value()) << "no report before the first live packet";

    constexpr int64_t ms = 1000000;
    tally.noteLive (1000, 300, 10 * ms);
    tally.noteLive (1480, 310, 20 * ms);
    // A resend adds to the counts, 300 + 310 + 300 = 910 octets, but leaves the clock at the
    // packet of 20 ms.
    tally.noteResend (300);

    struct Look { int64_t atNs; uint32_t rtp; };

    // The clock runs at 48 ticks per millisecond from the last live packet, so 5 ms add 240. A
    // time before that packet gives its own timestamp, not an earlier one.
    for (const auto& look : { Look { 20 * ms, 1480 },           // at the packet itself
                              Look { 25 * ms, 1480 + 240 },     // 5 ms on
                              Look { 1020 * ms, 1480 + 48000 }, // a second on
                              Look { 15 * ms, 1480 } })         // a clock read before the packet
    {
        SCOPED_TRACE (look.atNs);
        // The first time is on the scale given to noteLive() and moves the RTP clock; the second
        // is Unix time and sets only the NTP field.
        const auto info = tally.infoAt (look.atNs, 1500000000);
        ASSERT_TRUE (info.has_value());
        EXPECT_EQ (info->rtpTimestamp, look.rtp);
        EXPECT_EQ (info->packets, 3u) << "the resend counts";
        EXPECT_EQ (info->octets, 910u);
        EXPECT_EQ (info->ntp, SenderReport::ntpFromUnixNs (1500000000));
    }

    // The RTP clock wraps as the packets' timestamps do, and an hour between
    // packets does not overflow the arithmetic.
    tally.noteLive (0xffffff00u, 100, 0);
    // 256 ticks remain before the wrap, so 480 ticks on the timestamp is 224.
    EXPECT_EQ (tally.infoAt (10 * ms, 0)->rtpTimestamp, 0xffffff00u + 480u);
    EXPECT_EQ (tally.infoAt (3600000 * ms, 0)->rtpTimestamp, (uint32_t) (0xffffff00u + 3600u * 48000u));
}
