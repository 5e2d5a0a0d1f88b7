// The MP3 encoder over libshine: accepted formats, frame collection across
// calls, frame sizes and headers.

#include "encoders/Mp3Encoder.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
std::vector<int16_t> tone (int frames, int channels, double hz = 1000.0, int rate = 48000)
{
    std::vector<int16_t> s ((size_t) (frames * channels));

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[(size_t) (i * channels + c)] = (int16_t) (8000.0 * std::sin (2.0 * M_PI * hz * i / rate));

    return s;
}

/** Splits a run of MPEG-1 Layer III frames by their headers; empty on any fault. */
std::vector<size_t> frameSizes (const std::vector<uint8_t>& bytes, int expectedRate, int expectedMode)
{
    static const int rates[] = { 44100, 48000, 32000 };
    std::vector<size_t> sizes;
    size_t pos = 0;

    while (pos + 4 <= bytes.size())
    {
        const auto* h = bytes.data() + pos;

        // Sync, MPEG-1, Layer III, 320 kbit/s (index 14), the rate, the mode.
        if (h[0] != 0xff || (h[1] & 0xfe) != 0xfa || (h[2] >> 4) != 14)
            return {};

        const int rate = rates[(h[2] >> 2) & 3];
        const int padding = (h[2] >> 1) & 1;

        if (rate != expectedRate || (h[3] >> 6) != expectedMode)
            return {};

        const size_t size = (size_t) (144 * 320000 / rate + padding);
        sizes.push_back (size);
        pos += size;
    }

    return pos == bytes.size() ? sizes : std::vector<size_t> {};
}
} // namespace

TEST (Mp3Encoder, AcceptsOnlyTheMpeg1RatesAtThisBitRate)
{
    const struct { int rate, channels; bool ok; } cases[] = {
        { 48000, 2, true }, { 44100, 2, true }, { 32000, 1, true }, { 48000, 1, true },
        { 22050, 2, false }, { 96000, 2, false }, { 44100, 3, false }, { 44100, 0, false },
        { 24000, 1, false }, { 8000, 1, false }, { 0, 2, false },
    };

    for (const auto& c : cases)
    {
        Mp3Encoder e;
        EXPECT_EQ (e.init (c.rate, c.channels, 320), c.ok) << c.rate << " " << c.channels;
        EXPECT_EQ (TestSeams::handleOf (e) != nullptr, c.ok);

        if (c.ok)
        {
            EXPECT_EQ (TestSeams::samplesPerPassOf (e), 1152);
            EXPECT_EQ (TestSeams::frameBufferSizeOf (e), (size_t) (1152 * c.channels));
        }
    }
}

TEST (Mp3Encoder, AFailedInitClosesAndKeepsTheLastSettings)
{
    Mp3Encoder e;
    ASSERT_TRUE (e.init (44100, 2, 320));
    EXPECT_FALSE (e.init (22050, 2, 320));
    EXPECT_EQ (TestSeams::handleOf (e), nullptr);
    EXPECT_EQ (TestSeams::sampleRateOf (e), 44100);
    EXPECT_EQ (TestSeams::channelsOf (e), 2);
    EXPECT_EQ (TestSeams::bitrateOf (e), 320);

    std::vector<uint8_t> out;
    const auto s = tone (4800, 2);
    e.encode (s.data(), 4800, out);
    EXPECT_TRUE (out.empty());
}

TEST (Mp3Encoder, CollectsFramesAcrossCalls)
{
    Mp3Encoder e;
    ASSERT_TRUE (e.init (48000, 2, 320));
    const auto s = tone (6000, 2);
    std::vector<uint8_t> out;

    e.encode (s.data(), 1000, out);
    EXPECT_TRUE (out.empty());
    EXPECT_EQ (TestSeams::frameFillOf (e), 2000);

    e.encode (s.data() + 2000, 200, out);
    EXPECT_EQ (out.size(), 960u);
    EXPECT_EQ (TestSeams::frameFillOf (e), 96);

    // The whole of a streamer chunk: 4800 frames make four MP3 frames and leave 192.
    Mp3Encoder f;
    ASSERT_TRUE (f.init (48000, 2, 320));
    out.clear();
    f.encode (s.data(), 4800, out);
    EXPECT_EQ (out.size(), 3840u);
    EXPECT_EQ (TestSeams::frameFillOf (f), 384);
    EXPECT_EQ (frameSizes (out, 48000, 1), std::vector<size_t> (4, 960));
}

TEST (Mp3Encoder, InvalidCallsDoNothing)
{
    Mp3Encoder e;
    std::vector<uint8_t> out;
    const auto s = tone (2304, 2);

    e.encode (s.data(), 2304, out); // closed
    ASSERT_TRUE (e.init (48000, 2, 320));
    e.encode (nullptr, 2304, out);
    e.encode (s.data(), 0, out);
    e.encode (s.data(), -5, out);
    EXPECT_TRUE (out.empty());
    EXPECT_EQ (TestSeams::frameFillOf (e), 0);
}

TEST (Mp3Encoder, EveryRunIsWholeFramesWithTheRightHeaderAndSize)
{
    // Mode 1 is joint stereo, 3 mono. One channel at 44100 and 32000 Hz is coded
    // as two identical channels, since a mono granule cannot hold 320 kbit/s there.
    const struct { int rate, channels, mode; std::vector<size_t> allowed; } cases[] = {
        { 48000, 2, 1, { 960 } },
        { 48000, 1, 3, { 960 } },
        { 44100, 2, 1, { 1044, 1045 } },
        { 44100, 1, 1, { 1044, 1045 } },
        { 32000, 2, 1, { 1440 } },
        { 32000, 1, 1, { 1440 } },
    };

    for (const auto& c : cases)
    {
        Mp3Encoder e;
        ASSERT_TRUE (e.init (c.rate, c.channels, 320));
        EXPECT_EQ (TestSeams::codesMonoAsStereo (e), c.channels == 1 && c.mode == 1);

        const int mp3Frames = 60;
        const auto s = tone (1152 * mp3Frames, c.channels, 440.0, c.rate);
        std::vector<uint8_t> all;
        int calls = 0;

        // Uneven pieces, as the streamer's chunks come.
        for (int pos = 0, piece = 700; pos < 1152 * mp3Frames; pos += piece, piece = piece * 7 % 5000 + 300)
        {
            const int n = std::min (piece, 1152 * mp3Frames - pos);
            std::vector<uint8_t> out;
            e.encode (s.data() + pos * c.channels, n, out);
            EXPECT_FALSE (frameSizes (out, c.rate, c.mode).empty() && ! out.empty()) << c.rate << " call " << calls;
            all.insert (all.end(), out.begin(), out.end());
            ++calls;
        }

        const auto sizes = frameSizes (all, c.rate, c.mode);
        // A frame whose size is no multiple of four waits for the next frame's output.
        ASSERT_GE (sizes.size(), (size_t) mp3Frames - 1) << c.rate << " " << c.channels;
        ASSERT_LE (sizes.size(), (size_t) mp3Frames);

        for (auto size : sizes)
            EXPECT_NE (std::find (c.allowed.begin(), c.allowed.end(), size), c.allowed.end()) << size;

        // Constant 320 kbit/s: the padding keeps every run of frames to within a byte of it.
        EXPECT_NEAR ((double) all.size(), (double) sizes.size() * 144.0 * 320000.0 / c.rate, 1.0) << c.rate;
    }
}

TEST (Mp3Encoder, FrameSizeFromTheHeader)
{
    const struct { uint8_t h[4]; int size; } cases[] = {
        { { 0xff, 0xfb, 0xe4, 0x44 }, 960 },  // 320 kbit/s, 48000 Hz
        { { 0xff, 0xfb, 0xe0, 0xc4 }, 1044 }, // 44100 Hz
        { { 0xff, 0xfb, 0xe2, 0xc4 }, 1045 }, // 44100 Hz, padded
        { { 0xff, 0xfb, 0xe8, 0x44 }, 1440 }, // 32000 Hz
        { { 0xff, 0xfa, 0x90, 0x44 }, 417 },  // 128 kbit/s, 44100 Hz, with CRC
        { { 0xff, 0xf3, 0xe4, 0x44 }, 0 },    // MPEG-2
        { { 0xff, 0xfd, 0xe4, 0x44 }, 0 },    // Layer II
        { { 0xff, 0xfb, 0xf4, 0x44 }, 0 },    // bad bit rate
        { { 0xff, 0xfb, 0xec, 0x44 }, 0 },    // bad rate
        { { 0x7f, 0xfb, 0xe4, 0x44 }, 0 },    // no sync
    };

    for (const auto& c : cases)
        EXPECT_EQ (Mp3Encoder::frameSizeAt (c.h), c.size);
}

TEST (Mp3Encoder, SameSettingsKeepThePartialFrameOthersStartEmpty)
{
    Mp3Encoder e;
    ASSERT_TRUE (e.init (44100, 2, 320));
    const auto s = tone (1000, 2);
    std::vector<uint8_t> out;
    e.encode (s.data(), 1000, out);
    EXPECT_EQ (TestSeams::frameFillOf (e), 2000);

    auto* before = TestSeams::handleOf (e);
    EXPECT_TRUE (e.init (44100, 2, 320));
    EXPECT_EQ (TestSeams::handleOf (e), before);
    EXPECT_EQ (TestSeams::frameFillOf (e), 2000);

    EXPECT_TRUE (e.init (48000, 2, 320));
    EXPECT_EQ (TestSeams::frameFillOf (e), 0);

    e.encode (s.data(), 1000, out);
    e.close();
    EXPECT_EQ (TestSeams::handleOf (e), nullptr);
    EXPECT_EQ (TestSeams::frameFillOf (e), 0);
    EXPECT_EQ (TestSeams::sampleRateOf (e), 48000);

    TestSeams::frameFillOf (e) = 7;
    e.close(); // closed already: only the fill is reset
    EXPECT_EQ (TestSeams::frameFillOf (e), 0);
    EXPECT_EQ (TestSeams::frameBufferSizeOf (e), 2304u);
}
