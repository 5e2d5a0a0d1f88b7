#include "Mp3Encoder.h"

#include <algorithm>
#include <cstring>

extern "C"
{
#include <shine/layer3.h>
}

namespace
{
constexpr int kHeaderBits = 32;
constexpr int kMonoSideInfoBits = 136;
constexpr int kMaxGranuleBits = 4095;

/** Largest frame, in bytes, of a constant-rate MPEG-1 Layer III stream. */
int maxFrameBytes (int sampleRate, int bitrateKbps)
{
    return 144 * bitrateKbps * 1000 / std::max (1, sampleRate) + 1;
}
} // namespace

Mp3Encoder::~Mp3Encoder()
{
    close();
}

bool Mp3Encoder::init (int newSampleRate, int newChannels, int newBitrateKbps)
{
    if (encoder != nullptr && newSampleRate == sampleRate && newChannels == channels && newBitrateKbps == bitrateKbps)
        return true;

    close();

    if (newChannels != 1 && newChannels != 2)
        return false;

    if (shine_check_config (newSampleRate, newBitrateKbps) < 0)
        return false;

    const bool codeAsStereo = newChannels == 2
        || (maxFrameBytes (newSampleRate, newBitrateKbps) * 8 - kHeaderBits - kMonoSideInfoBits) / 2 > kMaxGranuleBits;

    shine_config_t config;
    std::memset (&config, 0, sizeof (config));
    shine_set_config_mpeg_defaults (&config.mpeg);
    config.wave.samplerate = newSampleRate;
    config.wave.channels = codeAsStereo ? PCM_STEREO : PCM_MONO;
    config.mpeg.mode = codeAsStereo ? JOINT_STEREO : MONO;
    config.mpeg.bitr = newBitrateKbps;

    encoder = shine_initialise (&config);

    if (encoder == nullptr)
        return false;

    sampleRate = newSampleRate;
    channels = newChannels;
    bitrateKbps = newBitrateKbps;
    monoAsStereo = newChannels == 1 && codeAsStereo;
    samplesPerPass = shine_samples_per_pass (encoder);
    frameBuffer.assign ((size_t) (samplesPerPass * channels), 0);
    frameFill = 0;
    pending.clear();
    pending.reserve ((size_t) maxFrameBytes (newSampleRate, newBitrateKbps) * 4);
    return true;
}

void Mp3Encoder::encode (const int16_t* samples, int numFrames, std::vector<uint8_t>& out)
{
    const int frameSize = samplesPerPass * channels;

    if (samples == nullptr || numFrames <= 0 || encoder == nullptr || channels <= 0
        || samplesPerPass <= 0 || (int) frameBuffer.size() < frameSize)
        return;

    const int total = numFrames * channels;
    int pos = 0;

    while (pos < total)
    {
        const int n = std::min (total - pos, frameSize - frameFill);
        std::transform (samples + pos, samples + pos + n, frameBuffer.begin() + frameFill,
                        [] (int16_t v) { return (int16_t) (v >> inputHeadroomBits); });
        frameFill += n;
        pos += n;

        if (frameFill == frameSize)
        {
            int written = 0;
            const unsigned char* bytes = nullptr;

            if (monoAsStereo)
            {
                int16_t* both[2] = { frameBuffer.data(), frameBuffer.data() };
                bytes = shine_encode_buffer (encoder, both, &written);
            }
            else
            {
                bytes = shine_encode_buffer_interleaved (encoder, frameBuffer.data(), &written);
            }

            if (bytes != nullptr && written > 0)
            {
                pending.insert (pending.end(), bytes, bytes + written);
                takeWholeFrames (out);
            }

            frameFill = 0;
        }
    }
}

void Mp3Encoder::takeWholeFrames (std::vector<uint8_t>& out)
{
    size_t pos = 0;

    while (pending.size() - pos >= 4)
    {
        const int size = frameSizeAt (pending.data() + pos);

        if (size == 0)
        {
            ++pos; // never expected from the library; resynchronise on the next header
            continue;
        }

        if (pending.size() - pos < (size_t) size)
            break;

        out.insert (out.end(), pending.begin() + (std::ptrdiff_t) pos, pending.begin() + (std::ptrdiff_t) pos + size);
        pos += (size_t) size;
    }

    pending.erase (pending.begin(), pending.begin() + (std::ptrdiff_t) pos);
}

int Mp3Encoder::frameSizeAt (const uint8_t* h) noexcept
{
    static constexpr int kbps[16] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    static constexpr int rates[4] = { 44100, 48000, 32000, 0 };

    // Frame sync, MPEG-1, Layer III (with or without CRC).
    if (h[0] != 0xff || (h[1] & 0xfe) != 0xfa)
        return 0;

    const int bitrate = kbps[h[2] >> 4];
    const int rate = rates[(h[2] >> 2) & 3];

    if (bitrate == 0 || rate == 0)
        return 0;

    return 144 * bitrate * 1000 / rate + ((h[2] >> 1) & 1);
}

void Mp3Encoder::close()
{
    if (encoder != nullptr)
    {
        int flushed = 0;
        shine_flush (encoder, &flushed);
        shine_close (encoder);
        encoder = nullptr;
    }

    frameFill = 0;
    pending.clear();
}
