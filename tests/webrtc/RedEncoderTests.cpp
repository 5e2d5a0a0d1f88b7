// Redundant audio payloads (RFC 2198) around Opus, byte for byte: the block
// headers' fields, which earlier packets go in after a gap, a reorder or a
// timestamp's wrap, and the blocks that do not fit.

#include "webrtc/RedEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

/** One Opus packet: its RTP timestamp and bytes. */
struct Packet
{
    uint32_t timestamp;
    Bytes opus;
};

Bytes filled (size_t n, uint8_t value) { return Bytes (n, value); }

/** The header of an earlier block: F set, the payload type, 14 bits of
    offset and 10 of length. */
Bytes block (uint32_t offset, size_t length, uint8_t type = 111)
{
    return { (uint8_t) (0x80 | type), (uint8_t) (offset >> 6), (uint8_t) (((offset & 0x3f) << 2) | (length >> 8)),
             (uint8_t) length };
}

Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

const Bytes newest { 111 }; // the header of the newest block
} // namespace

TEST (RedEncoder, CarriesTheEarlierPacketsThatAreDueAndFit)
{
    const Bytes a { 0xA1, 0xA2 }, b { 0xB1 }, c { 0xC1, 0xC2, 0xC3 }, d { 0xD1 };

    const struct
    {
        const char* name;
        int distance;
        std::vector<Packet> before; // sent earlier, in this order
        Packet packet;
        Bytes expected;
    } cases[] = {
        { "the first packet: nothing before it", 2, {}, { 960, a }, newest + a },
        { "distance 1: the one before", 1, { { 480, a }, { 960, b } }, { 1440, c }, block (480, 1) + newest + b + c },
        { "distance 2: the two before, oldest first", 2, { { 480, a }, { 960, b } }, { 1440, c },
          block (960, 2) + block (480, 1) + newest + a + b + c },
        { "one packet skipped: only what is within two packets", 2, { { 480, a }, { 1440, b } }, { 1920, c },
          block (480, 1) + newest + b + c },
        { "one packet skipped, distance 1: nothing", 1, { { 960, a } }, { 1920, c }, newest + c },
        { "across the timestamp's wrap", 2, { { 0xFFFFFE20u, a }, { 0x00000000u, b } }, { 0x000001E0u, c },
          block (960, 2) + block (480, 1) + newest + a + b + c },
        { "a reordered packet: no block from its future", 2, { { 480, a }, { 1440, b } }, { 960, c },
          block (480, 2) + newest + a + c },
        { "after a reordered packet: each moment once, in order", 2, { { 480, a }, { 1440, b }, { 960, c } },
          { 1920, d }, block (960, 3) + block (480, 1) + newest + c + b + d },
        { "the same timestamp again: never the same audio twice", 2, { { 480, a }, { 960, b } }, { 960, c },
          block (480, 2) + newest + a + c },
        { "time went back: nothing earlier is due", 2, { { 48000, a }, { 48480, b } }, { 960, c }, newest + c },
        { "a long jump ahead: nothing", 2, { { 480, a }, { 960, b } }, { 96000, c }, newest + c },
        { "an empty earlier packet is left out", 2, { { 480, {} }, { 960, b } }, { 1440, c },
          block (480, 1) + newest + b + c },
        { "distance 0: plain Opus behind one header", 0, { { 480, a } }, { 960, c }, newest + c },
    };

    for (const auto& t : cases)
    {
        RedEncoder red (111, t.distance);

        for (const auto& p : t.before)
            red.wrap (p.opus.data(), (int) p.opus.size(), p.timestamp);

        EXPECT_EQ (red.wrap (t.packet.opus.data(), (int) t.packet.opus.size(), t.packet.timestamp), t.expected) << t.name;
    }
}

// The length's 10 bits, the payload's size: a block that does not fit is left
// out, and the newest always goes.
TEST (RedEncoder, LeavesOutWhatDoesNotFit)
{
    const auto big = filled (RedEncoder::maxBlock + 1, 0x11); // 1024: beyond 10 bits
    const auto longest = filled (RedEncoder::maxBlock, 0x22); // 1023
    const auto small = filled (40, 0x33);
    const auto half = filled (RedEncoder::maxPayload / 2, 0x44);

    const struct
    {
        const char* name;
        std::vector<Packet> before;
        Packet packet;
        Bytes expected;
    } cases[] = {
        { "an earlier packet over 1023 bytes", { { 480, small }, { 960, big } }, { 1440, small },
          block (960, 40) + newest + small + small },
        { "1023 bytes, but past the payload's size", { { 480, longest } }, { 960, filled (200, 0x55) },
          newest + filled (200, 0x55) },
        { "the nearer one first when only one fits", { { 480, half }, { 960, half } }, { 1440, small },
          block (480, half.size()) + newest + half + small },
        { "a newest packet too big for a block still goes", { { 480, small } }, { 960, big },
          block (480, 40) + newest + small + big },
    };

    for (const auto& t : cases)
    {
        RedEncoder red (111, 2);

        for (const auto& p : t.before)
            red.wrap (p.opus.data(), (int) p.opus.size(), p.timestamp);

        const auto& payload = red.wrap (t.packet.opus.data(), (int) t.packet.opus.size(), t.packet.timestamp);
        EXPECT_EQ (payload, t.expected) << t.name;
    }

    // A packet too big for a block is never carried later either.
    RedEncoder red (111, 2);
    red.wrap (big.data(), (int) big.size(), 480);
    EXPECT_EQ (red.wrap (small.data(), (int) small.size(), 960), newest + small);
}

// A long run as the streaming thread makes it: every payload holds the two
// packets before its own, each 480 further back, in the order they played.
TEST (RedEncoder, EveryPacketOfARunCarriesTheTwoBeforeIt)
{
    RedEncoder red (96, 2);
    uint32_t timestamp = 0xFFFF0000u;

    for (int i = 0; i < 300; ++i, timestamp += 480)
    {
        const Bytes opus (20 + (size_t) (i % 7), (uint8_t) i);
        const auto& p = red.wrap (opus.data(), (int) opus.size(), timestamp);
        const int blocks = i < 2 ? i : 2;
        size_t at = 4 * (size_t) blocks + 1;

        ASSERT_EQ (p[(size_t) blocks * 4], 96) << i;

        for (int k = 0; k < blocks; ++k)
        {
            const int earlier = i - blocks + k;
            const auto length = (size_t) (20 + earlier % 7);
            const uint32_t offset = 480u * (uint32_t) (blocks - k);
            ASSERT_EQ (Bytes (p.begin() + 4 * k, p.begin() + 4 * k + 4), block (offset, length, 96)) << i;
            ASSERT_EQ (Bytes (p.begin() + (long) at, p.begin() + (long) (at + length)), Bytes (length, (uint8_t) earlier)) << i;
            at += length;
        }

        ASSERT_EQ (Bytes (p.begin() + (long) at, p.end()), opus) << i;
    }
}
