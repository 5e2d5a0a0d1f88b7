#include "Mp3Encoder.h"

#include <algorithm>
#include <cstring>

extern "C"
{
#include <shine/layer3.h>
}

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

    shine_config_t config;
    std::memset (&config, 0, sizeof (config));
    shine_set_config_mpeg_defaults (&config.mpeg);
    config.wave.samplerate = newSampleRate;
    config.wave.channels = newChannels == 2 ? PCM_STEREO : PCM_MONO;
    config.mpeg.mode = newChannels == 2 ? JOINT_STEREO : MONO;
    config.mpeg.bitr = newBitrateKbps;

    encoder = shine_initialise (&config);

    if (encoder == nullptr)
        return false;

    sampleRate = newSampleRate;
    channels = newChannels;
    bitrateKbps = newBitrateKbps;
    samplesPerPass = shine_samples_per_pass (encoder);
    frameBuffer.assign ((size_t) (samplesPerPass * channels), 0);
    frameFill = 0;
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
        std::copy (samples + pos, samples + pos + n, frameBuffer.begin() + frameFill);
        frameFill += n;
        pos += n;

        if (frameFill == frameSize)
        {
            int written = 0;
            const unsigned char* bytes = shine_encode_buffer_interleaved (encoder, frameBuffer.data(), &written);

            if (bytes != nullptr && written > 0)
                out.insert (out.end(), bytes, bytes + written);

            frameFill = 0;
        }
    }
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
}
