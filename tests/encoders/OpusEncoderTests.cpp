#include "encoders/OpusStreamEncoder.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

namespace
{
std::vector<int16_t> sine (int rate, int channels, int frames, double hz = 1000.0, double amp = 0.5)
{
    std::vector<int16_t> s ((size_t) (frames * channels));

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[(size_t) (i * channels + c)] = (int16_t) std::lround (amp * 32767.0 * std::sin (2.0 * M_PI * hz * i / rate));

    return s;
}

struct Collected
{
    std::vector<std::vector<unsigned char>> packets;
    OpusStreamEncoder::PacketSink sink()
    {
        return [this] (const unsigned char* d, int n) { packets.emplace_back (d, d + n); };
    }
};
} // namespace

TEST (OpusStreamEncoder, InitAcceptsOnlyUsableFormats)
{
    struct Case { int rate, channels; bool ok; double ratio; };
    const Case cases[] = {
        { 48000, 2, true, 1.0 },
        { 8000, 1, true, 8000.0 / 48000.0 },
        { 44100, 1, true, 44100.0 / 48000.0 },
        { 7999, 1, false, 0 },
        { 44100, 3, false, 0 },
        { 44100, 0, false, 0 },
    };

    for (const auto& c : cases)
    {
        OpusStreamEncoder enc;
        EXPECT_EQ (enc.init (c.rate, c.channels, 256), c.ok) << c.rate << "/" << c.channels;
        EXPECT_EQ (TestSeams::handleOf (enc) != nullptr, c.ok);

        if (c.ok)
        {
            EXPECT_DOUBLE_EQ (TestSeams::resampleRatioOf (enc), c.ratio);
            EXPECT_EQ (TestSeams::bitrateOf (enc), 256);
        }
    }
}

TEST (OpusStreamEncoder, EncoderRunsAtTheRequestedSettings)
{
    OpusStreamEncoder enc;
    ASSERT_TRUE (enc.init (44100, 2, 256));
    opus_int32 v = 0;
    opus_encoder_ctl (TestSeams::handleOf (enc), OPUS_GET_BITRATE (&v));
    EXPECT_EQ (v, 256000);
    opus_encoder_ctl (TestSeams::handleOf (enc), OPUS_GET_COMPLEXITY (&v));
    EXPECT_EQ (v, 10);
    opus_encoder_ctl (TestSeams::handleOf (enc), OPUS_GET_SIGNAL (&v));
    EXPECT_EQ (v, OPUS_SIGNAL_MUSIC);
    opus_encoder_ctl (TestSeams::handleOf (enc), OPUS_GET_APPLICATION (&v));
    EXPECT_EQ (v, OPUS_APPLICATION_RESTRICTED_LOWDELAY);
    opus_encoder_ctl (TestSeams::handleOf (enc), OPUS_GET_SAMPLE_RATE (&v));
    EXPECT_EQ (v, 48000);
}

// Frames in, packets out, and what stays pending, for a first call after init:
// no audio is lost or made up on the way to 10 ms packets.
TEST (OpusStreamEncoder, FramingAndResamplingCounts)
{
    struct Case { int rate, channels, frames; int packets; size_t pending48k; };
    const Case cases[] = {
        { 48000, 2, 512, 1, 64 },
        { 48000, 2, 4800, 10, 0 },
        { 48000, 1, 479, 0, 479 },
        { 44100, 2, 4410, 10, 0 },
        { 44100, 2, 512, 1, 77 * 2 },   // 557 resampled
        { 32000, 1, 512, 1, 768 - 480 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.frames << " frames");
        OpusStreamEncoder enc;
        ASSERT_TRUE (enc.init (c.rate, c.channels, 256));
        Collected got;
        const auto in = sine (c.rate, c.channels, c.frames);
        enc.encode (in.data(), c.frames, got.sink());
        EXPECT_EQ ((int) got.packets.size(), c.packets);
        EXPECT_EQ (TestSeams::pending48kOf (enc).size(), c.pending48k);

        for (auto& p : got.packets)
            EXPECT_GT (p.size(), 0u);
    }
}

// Over many calls of awkward sizes the packet count follows the audio's duration.
TEST (OpusStreamEncoder, PacketCountTracksDurationAcrossCalls)
{
    OpusStreamEncoder enc;
    ASSERT_TRUE (enc.init (44100, 2, 256));
    Collected got;
    const auto in = sine (44100, 2, 44100);
    int done = 0;

    for (int block = 1; done < 44100; block = block * 7 % 997 + 1)
    {
        const int n = std::min (block, 44100 - done);
        enc.encode (in.data() + done * 2, n, got.sink());
        done += n;
    }

    // One second at 44.1 kHz is 48000 output frames, less the few that the
    // resampler still holds back.
    EXPECT_GE (got.packets.size(), 99u);
    EXPECT_LE (got.packets.size(), 100u);
    EXPECT_LT (TestSeams::pending48kOf (enc).size(), 960u);
    EXPECT_LE (TestSeams::pendingInputOf (enc, 0).size(), 5u);
}

TEST (OpusStreamEncoder, SamplesAreClippedAndRoundedToEven)
{
    // At 24 kHz every other output sample falls exactly on an input sample, where
    // the interpolation returns that sample unchanged; a run of one value thus
    // shows how the encoder turns a resampled float into a 16-bit sample.
    struct Case { float value; int16_t expected; };
    const Case cases[] = { { 1.2f, 32767 }, { -1.5f, -32767 }, { 0.5f, 16384 }, { -1.0f, -32767 }, { 0.25f, 8192 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        OpusStreamEncoder enc;
        ASSERT_TRUE (enc.init (24000, 1, 256));
        TestSeams::pendingInputOf (enc, 0).assign (100, c.value);
        const int16_t last = 0;
        enc.encode (&last, 1, {});
        const auto& out = TestSeams::pending48kOf (enc);
        ASSERT_EQ (out.size(), 202u);

        for (size_t i = 10; i < 190; i += 2)
            ASSERT_EQ (out[i], c.expected) << "at " << i;
    }
}

namespace
{
/** The frequency of a steady tone from its rising zero crossings, each placed
    between its two samples by linear interpolation: over a second this resolves
    far less than a hertz. */
double toneFrequency (const std::vector<float>& x, double rate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (size_t i = 1; i < x.size(); ++i)
    {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            const double t = (double) (i - 1) + x[i - 1] / (x[i - 1] - x[i]);

            if (crossings == 0)
                first = t;

            last = t;
            ++crossings;
        }
    }

    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}
} // namespace

// A phone hears the tone it was sent at its pitch and level, whatever the host's
// rate: a wrong resampling ratio (44.1 kHz taken as 48 kHz makes 1000 Hz come
// back as 1088 Hz) changes the pitch but not the loudness.
TEST (OpusStreamEncoder, PacketsDecodeBackToTheSignalAtItsPitch)
{
    for (int rate : { 48000, 44100, 32000 })
    {
        SCOPED_TRACE (rate);
        OpusStreamEncoder enc;
        ASSERT_TRUE (enc.init (rate, 2, 256));
        Collected got;
        const int frames = rate * 3 / 2;
        const auto in = sine (rate, 2, frames, 1000.0, 0.5);
        enc.encode (in.data(), frames, got.sink());
        EXPECT_GE (got.packets.size(), 149u) << "a second and a half of audio";

        int err = 0;
        auto* dec = opus_decoder_create (48000, 2, &err);
        ASSERT_EQ (err, 0);
        std::vector<int16_t> pcm (480 * 2);
        std::vector<float> left;
        double sumSq = 0;
        long count = 0;

        for (size_t i = 0; i < got.packets.size(); ++i)
        {
            const auto n = opus_decode (dec, got.packets[i].data(), (opus_int32) got.packets[i].size(), pcm.data(), 480, 0);
            ASSERT_EQ (n, 480);

            if (i < 10) // the codec's start-up
                continue;

            for (auto s : pcm) { sumSq += (double) s * s; ++count; }

            for (int f = 0; f < 480; ++f)
                left.push_back (pcm[(size_t) (2 * f)] / 32768.0f);
        }

        opus_decoder_destroy (dec);
        ASSERT_GE (left.size(), 48000u) << "at least a second to measure";

        const double rms = std::sqrt (sumSq / (double) count) / 32767.0;
        EXPECT_NEAR (rms, 0.5 / std::sqrt (2.0), 0.02);
        EXPECT_NEAR (toneFrequency (left, 48000.0), 1000.0, 0.5);
    }
}

TEST (OpusStreamEncoder, CloseDropsEverythingAndReinitCreatesNewEncoder)
{
    OpusStreamEncoder enc;
    ASSERT_TRUE (enc.init (44100, 2, 256));
    const auto in = sine (44100, 2, 512);
    Collected got;
    enc.encode (in.data(), 512, got.sink());
    ASSERT_FALSE (TestSeams::pending48kOf (enc).empty());

    enc.close();
    EXPECT_EQ (TestSeams::handleOf (enc), nullptr);
    EXPECT_TRUE (TestSeams::pending48kOf (enc).empty());
    EXPECT_TRUE (TestSeams::pendingInputOf (enc, 0).empty());

    got.packets.clear();
    const auto big = sine (44100, 2, 4410);
    enc.encode (big.data(), 4410, got.sink());
    EXPECT_TRUE (got.packets.empty());

    ASSERT_TRUE (enc.init (44100, 2, 256));
    EXPECT_NE (TestSeams::handleOf (enc), nullptr);
    enc.encode (big.data(), 4410, got.sink());
    EXPECT_EQ (got.packets.size(), 10u); // fresh resampler: exactly as a first call

    // Same values while open: nothing changes, pending audio stays.
    enc.encode (in.data(), 512, got.sink());
    const auto pendingBefore = TestSeams::pending48kOf (enc);
    auto* before = TestSeams::handleOf (enc);
    EXPECT_TRUE (enc.init (44100, 2, 256));
    EXPECT_EQ (TestSeams::handleOf (enc), before);
    EXPECT_EQ (TestSeams::pending48kOf (enc), pendingBefore);
}

TEST (OpusStreamEncoder, IgnoresEmptyOrNullInput)
{
    OpusStreamEncoder enc;
    ASSERT_TRUE (enc.init (48000, 1, 256));
    Collected got;
    std::vector<int16_t> in (480, 100);
    enc.encode (nullptr, 480, got.sink());
    enc.encode (in.data(), 0, got.sink());
    enc.encode (in.data(), -5, got.sink());
    EXPECT_TRUE (got.packets.empty());
    EXPECT_TRUE (TestSeams::pending48kOf (enc).empty());
}
