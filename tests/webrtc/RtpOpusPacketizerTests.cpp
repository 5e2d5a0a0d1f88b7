// RTP packets around Opus: the exact header bytes, the sequence and timestamp
// steps across their wrap, and the store that answers a phone's NACK.

#include "webrtc/RtpOpusPacketizer.h"

#include <gtest/gtest.h>

TEST (RtpOpusPacketizer, WritesTheHeaderAndStepsAcrossTheWrap)
{
    RtpOpusPacketizer p (0x01020304u, 109, 0xFFFF, 0xFFFFFE00u);
    const uint8_t opus[] = { 0xFC, 0xAA, 0xBB };

    const auto first = p.packetize (opus, 3);
    const std::vector<uint8_t> expectedFirst { 0x80, 109, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE0, 1, 2, 3, 4, 0xFC, 0xAA, 0xBB };
    EXPECT_EQ (first, expectedFirst);

    // The sequence number wraps to 0, the timestamp by 480 past its own wrap.
    const auto second = p.packetize (opus, 1);
    const std::vector<uint8_t> expectedSecond { 0x80, 109, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 1, 2, 3, 4, 0xFC };
    EXPECT_EQ (second, expectedSecond);
}

TEST (RtpOpusPacketizer, KeepsTheLast512PacketsForRetransmission)
{
    RtpOpusPacketizer p (42, 111, 100, 0);
    std::vector<uint8_t> payload (40);

    for (int i = 0; i < 600; ++i)
    {
        payload[0] = (uint8_t) i;
        p.packetize (payload.data(), (int) payload.size());
    }

    // Sequences 100 ... 699 went out; the store holds the newest 512.
    std::vector<uint8_t> kept;
    ASSERT_TRUE (p.lookUp (699, kept));
    EXPECT_EQ (kept.size(), 52u);
    EXPECT_EQ (kept[2], 699 >> 8);
    EXPECT_EQ (kept[3], 699 & 0xFF);
    EXPECT_EQ (kept[12], (uint8_t) 599);

    ASSERT_TRUE (p.lookUp (188, kept));
    EXPECT_EQ (kept[12], (uint8_t) 88);

    EXPECT_FALSE (p.lookUp (187, kept)) << "overwritten by a newer packet";
    EXPECT_FALSE (p.lookUp (700, kept)) << "never sent";
    EXPECT_FALSE (p.lookUp (99, kept)) << "never sent";
}
