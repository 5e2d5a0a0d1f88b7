// The later copies of each live packet for a phone without redundant audio:
// which packets are due at each send, across the sequence wrap, and what is
// never sent again (a packet from elsewhere in the stream, a stale one).

#include "webrtc/DelayedCopies.h"
#include "webrtc/RtpOpusPacketizer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
constexpr int64_t kTenMs = 10 * 1000 * 1000;

uint16_t sequenceOf (const std::vector<uint8_t>& p) { return (uint16_t) ((p[2] << 8) | p[3]); }

/** Packetizes and keeps one packet sent at packet i's time; returns it. */
std::vector<uint8_t> sendOne (RtpOpusPacketizer& p, DelayedCopies& copies, int i, int64_t atNs)
{
    const uint8_t opus[] = { 0xFC, (uint8_t) i, 2 };
    const auto packet = p.packetize (opus, 3);
    copies.keep (packet.data(), packet.size(), atNs);
    return packet;
}
} // namespace

TEST (DelayedCopies, SendsEachPacketAgainAtEachDelayAcrossTheWrap)
{
    struct Case { int delay; int copies; };

    for (const auto c : { Case { 1, 1 }, Case { 3, 1 }, Case { 3, 2 }, Case { 2, 4 }, Case { 8, 1 } })
    {
        RtpOpusPacketizer p (42, 111, 0xFFF0, 0);
        DelayedCopies copies (c.delay, c.copies);
        std::vector<uint8_t> opus (30);
        std::vector<std::vector<uint8_t>> sent;
        ASSERT_EQ (copies.getCopies(), c.copies);

        for (int i = 0; i < 40; ++i)
        {
            opus[0] = (uint8_t) i;
            opus.resize ((size_t) (30 + i)); // sizes differ, as Opus packets do
            const auto packet = p.packetize (opus.data(), (int) opus.size());
            sent.push_back (packet);
            copies.keep (packet.data(), packet.size(), i * kTenMs);

            for (int n = 1; n <= c.copies; ++n)
            {
                const auto* due = copies.due (n);
                const int back = n * c.delay;

                if (i < back)
                {
                    EXPECT_EQ (due, nullptr) << c.delay << "x" << c.copies << ", packet " << i << ", copy " << n;
                    continue;
                }

                // The very bytes that went out n delays before.
                ASSERT_NE (due, nullptr) << c.delay << "x" << c.copies << ", packet " << i << ", copy " << n;
                EXPECT_EQ (*due, sent[(size_t) (i - back)]) << c.delay << "x" << c.copies << ", packet " << i;
            }

            EXPECT_EQ (copies.due (0), nullptr);
            EXPECT_EQ (copies.due (c.copies + 1), nullptr) << "no more copies than asked for";
        }

        EXPECT_EQ (sequenceOf (sent.back()), (uint16_t) (0xFFF0 + 39)) << "the run crossed the wrap";
    }
}

TEST (DelayedCopies, NeverRepeatsAPacketFromElsewhereInTheStream)
{
    RtpOpusPacketizer p (42, 111, 500, 0);
    DelayedCopies copies (2, 2);

    for (int i = 0; i < 5; ++i)
        sendOne (p, copies, i, i * kTenMs);

    ASSERT_NE (copies.due (2), nullptr);

    // A sequence number that reached no phone (never kept here): the packet
    // two slots back is then three numbers back, and is not sent again.
    p.packetize (reinterpret_cast<const uint8_t*> ("\xFC"), 1);
    const auto after = sendOne (p, copies, 6, 6 * kTenMs);
    EXPECT_EQ (copies.due (1), nullptr);
    EXPECT_EQ (copies.due (2), nullptr);

    const auto next = sendOne (p, copies, 7, 7 * kTenMs);
    EXPECT_EQ (copies.due (1), nullptr) << "its partner was the gap";
    EXPECT_EQ (copies.due (2), nullptr);

    // Past the gap for the nearest copy, not yet for the farther one.
    const auto last = sendOne (p, copies, 8, 8 * kTenMs);
    ASSERT_NE (copies.due (1), nullptr);
    EXPECT_EQ (*copies.due (1), after);
    EXPECT_EQ (copies.due (2), nullptr);
    EXPECT_EQ (sequenceOf (last), (uint16_t) (sequenceOf (after) + 2));
}

TEST (DelayedCopies, DropsACopyThePhoneHasPlayedPast)
{
    RtpOpusPacketizer p (42, 111, 7, 0);
    DelayedCopies copies (1, 2);

    sendOne (p, copies, 0, 0);
    sendOne (p, copies, 1, kTenMs);

    // The stream paused (the host stopped) and came back a second later.
    const auto resumed = sendOne (p, copies, 2, 100 * kTenMs);
    EXPECT_EQ (copies.due (1), nullptr);
    EXPECT_EQ (copies.due (2), nullptr);

    sendOne (p, copies, 3, 101 * kTenMs);
    ASSERT_NE (copies.due (1), nullptr) << "in time again";
    EXPECT_EQ (*copies.due (1), resumed);
    EXPECT_EQ (copies.due (2), nullptr) << "from before the pause";
}

TEST (DelayedCopies, OffOutOfRangeAndNothingForAShortPacket)
{
    const uint8_t packet[13] = { 0x80, 111, 0, 1 };
    struct Case { int delay; int copies; };

    for (const auto c : { Case { 0, 1 }, Case { -1, 1 }, Case { 3, 0 }, Case { DelayedCopies::maxSpanPackets + 1, 1 },
                          Case { 3, 3 } })
    {
        DelayedCopies copies (c.delay, c.copies);
        EXPECT_EQ (copies.getCopies(), 0) << c.delay << "x" << c.copies;

        for (int i = 0; i < 20; ++i)
        {
            copies.keep (packet, sizeof packet, i * kTenMs);
            EXPECT_EQ (copies.due (1), nullptr) << c.delay << "x" << c.copies;
        }
    }

    DelayedCopies copies (1, 1);
    for (int i = 0; i < 5; ++i)
    {
        copies.keep (packet, 11, i * kTenMs);
        EXPECT_EQ (copies.due (1), nullptr) << "shorter than an RTP header";
    }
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
