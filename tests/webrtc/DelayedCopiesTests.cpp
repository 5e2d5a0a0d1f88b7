// The second copy of each live packet for a phone without redundant audio:
// which packet is due at each send, across the sequence wrap, and what is
// never sent again (a packet from elsewhere in the stream, a stale one).

#include "webrtc/DelayedCopies.h"
#include "webrtc/RtpOpusPacketizer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
constexpr int64_t kTenMs = 10 * 1000 * 1000;

uint16_t sequenceOf (const std::vector<uint8_t>& p) { return (uint16_t) ((p[2] << 8) | p[3]); }
} // namespace

TEST (DelayedCopies, SendsEachPacketAgainTheDelayLaterAcrossTheWrap)
{
    struct Case { int delay; };

    for (const auto c : { Case { 1 }, Case { 3 }, Case { DelayedCopies::maxDelayPackets } })
    {
        RtpOpusPacketizer p (42, 111, 0xFFF0, 0);
        DelayedCopies copies (c.delay);
        std::vector<uint8_t> opus (30);
        std::vector<std::vector<uint8_t>> sent;

        for (int i = 0; i < 40; ++i)
        {
            opus[0] = (uint8_t) i;
            opus.resize ((size_t) (30 + i)); // sizes differ, as Opus packets do
            const auto packet = p.packetize (opus.data(), (int) opus.size());
            sent.push_back (packet);
            const auto* due = copies.keepAndTakeDue (packet.data(), packet.size(), i * kTenMs);

            if (i < c.delay)
            {
                EXPECT_EQ (due, nullptr) << "delay " << c.delay << ", packet " << i << ": nothing is due yet";
                continue;
            }

            // The very bytes that went out c.delay packets before.
            ASSERT_NE (due, nullptr) << "delay " << c.delay << ", packet " << i;
            EXPECT_EQ (*due, sent[(size_t) (i - c.delay)]) << "delay " << c.delay << ", packet " << i;
        }

        EXPECT_EQ (sequenceOf (sent.back()), (uint16_t) (0xFFF0 + 39)) << "the run crossed the wrap";
    }
}

TEST (DelayedCopies, NeverRepeatsAPacketFromElsewhereInTheStream)
{
    RtpOpusPacketizer p (42, 111, 500, 0);
    DelayedCopies copies (2);
    const uint8_t opus[] = { 0xFC, 1, 2 };
    std::vector<uint8_t> skipped;

    for (int i = 0; i < 3; ++i)
    {
        const auto packet = p.packetize (opus, 3);
        copies.keepAndTakeDue (packet.data(), packet.size(), i * kTenMs);
    }

    // A sequence number that reached no phone (never kept here): the packet
    // two slots back is then three numbers back, and is not sent again.
    p.packetize (opus, 3);
    const auto after = p.packetize (opus, 3);
    EXPECT_EQ (copies.keepAndTakeDue (after.data(), after.size(), 4 * kTenMs), nullptr);

    // Two further packets in order, and the copies follow again.
    const auto next = p.packetize (opus, 3);
    EXPECT_EQ (copies.keepAndTakeDue (next.data(), next.size(), 5 * kTenMs), nullptr) << "its partner was the gap";
    const auto last = p.packetize (opus, 3);
    const auto* due = copies.keepAndTakeDue (last.data(), last.size(), 6 * kTenMs);
    ASSERT_NE (due, nullptr);
    EXPECT_EQ (sequenceOf (*due), (uint16_t) (sequenceOf (last) - 2));
}

TEST (DelayedCopies, DropsACopyThePhoneHasPlayedPast)
{
    RtpOpusPacketizer p (42, 111, 7, 0);
    DelayedCopies copies (1);
    const uint8_t opus[] = { 0xFC };

    const auto first = p.packetize (opus, 1);
    copies.keepAndTakeDue (first.data(), first.size(), 0);

    // The stream paused (the host stopped) and came back a second later.
    const auto resumed = p.packetize (opus, 1);
    EXPECT_EQ (copies.keepAndTakeDue (resumed.data(), resumed.size(), 1000 * kTenMs / 10), nullptr);

    const auto next = p.packetize (opus, 1);
    const auto* due = copies.keepAndTakeDue (next.data(), next.size(), 1000 * kTenMs / 10 + kTenMs);
    ASSERT_NE (due, nullptr) << "in time again";
    EXPECT_EQ (*due, resumed);
}

TEST (DelayedCopies, OffForADelayOutOfRangeOrAShortPacket)
{
    const uint8_t packet[13] = { 0x80, 111, 0, 1 };

    for (int delay : { 0, -1, DelayedCopies::maxDelayPackets + 1 })
    {
        DelayedCopies copies (delay);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ (copies.keepAndTakeDue (packet, sizeof packet, i * kTenMs), nullptr) << "delay " << delay;
    }

    DelayedCopies copies (1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (copies.keepAndTakeDue (packet, 11, i * kTenMs), nullptr) << "shorter than an RTP header";
}

TEST (DelayedCopies, WantedOnlyByAnAnswerWithoutRedundantAudio)
{
    const std::string head = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    struct Case { const char* media; bool wanted; };

    for (const auto c : {
             Case { "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=rtpmap:109 opus/48000/2\r\n", true },
             Case { "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=rtpmap:111 opus/48000/2\r\n"
                    "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n", false },
             Case { "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=rtpmap:111 OPUS/48000/2\r\na=rtpmap:63 RED/48000/2\r\n", false },
             // Redundancy in another section protects no audio.
             Case { "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 red/90000\r\n", true },
         })
    {
        EXPECT_EQ (DelayedCopies::isWantedBy (head + c.media), c.wanted) << c.media;
    }
}
