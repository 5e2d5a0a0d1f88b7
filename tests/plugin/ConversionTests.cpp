/*
 * Checks how float audio becomes the 16-bit samples and whole-number rate of the stream. The
 * one-sample rule, toPcm16, is pinned first with literal values; convertBlock is then compared
 * against it, so a wrong rule shows in the first test and a wrong block path in the later ones.
 * Output buffers are filled with a marker value beforehand, which reveals writes past the last
 * sample. The functions are static, so no processor is created.
 */
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

TEST (Conversion, FloatSamplesBecomeClipped16BitValues)
{
    const float inf = std::numeric_limits<float>::infinity();

    // The scale is 32767 both ways, after clipping to -1..1, so -32768 is never expected: -3 clips
    // to -1 and gives -32767. NaN has no nearest integer and must become silence.
    const struct { float in; int16_t out; } cases[] = {
        { 1.5f, 32767 },   { 1.0f, 32767 },    { 0.5f, 16384 }, // 16383.5 rounds to even
        { -0.5f, -16384 }, { -1.0f, -32767 },  { -3.0f, -32767 },
        { 0.0f, 0 },       { -0.0f, 0 },       { 0.25f, 8192 },
        { 1.0e-40f, 0 },   { inf, 32767 },     { -inf, -32767 }, { 0.999999f, 32767 },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
        // The exact product is 16385.49998...: rounding it to float first would
        // make a tie of it and give 16386.
        { 0.50006103515625f, 16385 }, { -0.50006103515625f, -16385 },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (VelmarStreamProcessor::toPcm16 (c.in), c.out) << "input " << c.in;

        // The block conversion, eight samples at a time, follows the same rule.
        float block[8];
        std::fill (std::begin (block), std::end (block), c.in);
        // All eight inputs are equal, so looking at the last output alone tells whether the group
        // followed the rule.
        const float* channels[] = { block };
        int16_t out[8] {};
        VelmarStreamProcessor::convertBlock (channels, 1, 8, out);
        EXPECT_EQ (out[7], c.out) << "input " << c.in << " in a block";
    }
}

TEST (Conversion, StreamRateIsTheHostRateRoundedHalfToEven)
{
    // Ties go to the even neighbour: 48000.5 gives 48000 but 48001.5 gives 48002. Zero, negative
    // and NaN rates all end at 1, the lowest rate expected here.
    const struct { double host; int stream; } cases[] = {
        { 44100.0, 44100 }, { 48000.5, 48000 }, { 48001.5, 48002 }, { 47999.6, 48000 },
        { 0.0, 1 }, { -44100.0, 1 }, { 1.4, 1 }, { 2.5, 2 }, { 3.5, 4 },
        { std::numeric_limits<double>::quiet_NaN(), 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (VelmarStreamProcessor::streamRateFor (c.host), c.stream) << "host rate " << c.host;
}

TEST (Conversion, StereoBlocksAreInterleavedLeftFirst)
{
    // The two sides have opposite signs, so swapped channels fail from the second frame on.
    std::vector<float> left (512), right (512);

    for (int i = 0; i < 512; ++i)
    {
        left[(size_t) i] = (float) i / 1024.0f;
        right[(size_t) i] = -(float) i / 1024.0f;
    }

    const float* channels[] = { left.data(), right.data(), left.data() }; // a third channel is ignored
    std::vector<int16_t> out (1024, 99);
    VelmarStreamProcessor::convertBlock (channels, 3, 512, out.data());

    for (int i = 0; i < 512; ++i)
    {
        ASSERT_EQ (out[(size_t) (2 * i)], VelmarStreamProcessor::toPcm16 (left[(size_t) i]));
        ASSERT_EQ (out[(size_t) (2 * i + 1)], VelmarStreamProcessor::toPcm16 (right[(size_t) i]));
    }
}

TEST (Conversion, MonoBlocksAreCopiedInOrder)
{
    const std::vector<float> mono { 0.5f, -1.0f, 2.0f };
    const float* channels[] = { mono.data() };
    // One element more than the three samples: the 7 must survive.
    std::vector<int16_t> out (4, 7);
    VelmarStreamProcessor::convertBlock (channels, 1, 3, out.data());
    EXPECT_EQ (out, (std::vector<int16_t> { 16384, -32767, 32767, 7 }));
}

// Blocks are converted several samples at a time; every length and every kind of
// value must still give exactly what the one-sample rule gives.
TEST (Conversion, BlocksMatchTheSampleRuleAtEveryLength)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = { 0.5f, -0.5f, 1.5f / 32767.0f, 2.5f / 32767.0f, -2.5f / 32767.0f, 1.0f, -1.0f,
                              1.0001f, -1.0001f, inf, -inf, nan, -nan, 1.0e-40f, -0.0f, 0.999999f, -3.0f };
    // 41 is 5 * 8 + 1, so the lengths 1 to 41 leave every possible remainder after groups of
    // eight.
    constexpr int kMax = 41;
    std::vector<float> left (kMax), right (kMax);

    for (int i = 0; i < kMax; ++i)
    {
        left[(size_t) i] = special[(size_t) i % std::size (special)];
        // Stepping by 7 through 17 values visits them all in another order than the left side.
        // Even frames are scaled by 0.37 and odd ones kept: frame 1 takes entry 10, -inf, as it
        // is.
        right[(size_t) i] = special[(size_t) (i * 7 + 3) % std::size (special)] * (i % 2 ? 1.0f : 0.37f);
    }

    for (int frames = 1; frames <= kMax; ++frames)
    {
        const float* stereo[] = { left.data(), right.data() };
        // The extra element keeps the marker check below in bounds at 41 frames, where it reads
        // index 82.
        std::vector<int16_t> out ((size_t) (2 * kMax + 1), 99);
        VelmarStreamProcessor::convertBlock (stereo, 2, frames, out.data());

        for (int i = 0; i < frames; ++i)
        {
            ASSERT_EQ (out[(size_t) (2 * i)], VelmarStreamProcessor::toPcm16 (left[(size_t) i])) << frames << " frames, left " << i;
            ASSERT_EQ (out[(size_t) (2 * i + 1)], VelmarStreamProcessor::toPcm16 (right[(size_t) i])) << frames << " frames, right " << i;
        }

        ASSERT_EQ (out[(size_t) (2 * frames)], 99) << "wrote past " << frames << " stereo frames";

        const float* mono[] = { right.data() };
        std::vector<int16_t> monoOut ((size_t) (kMax + 1), 99);
        VelmarStreamProcessor::convertBlock (mono, 1, frames, monoOut.data());

        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (monoOut[(size_t) i], VelmarStreamProcessor::toPcm16 (right[(size_t) i])) << frames << " frames, mono " << i;

        ASSERT_EQ (monoOut[(size_t) frames], 99) << "wrote past " << frames << " mono frames";
    }
}
