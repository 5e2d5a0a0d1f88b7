#include "OpusStreamEncoder.h"
#include "Pcm16.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>

namespace
{
constexpr int kOpusRate = 48000;
constexpr int kFrameSize = 480; // 10 ms at 48 kHz
constexpr int kMaxPacketBytes = 4000;

} // namespace

OpusStreamEncoder::~OpusStreamEncoder()
{
    close();
}

bool OpusStreamEncoder::init (int newSampleRate, int newChannels, int newBitrateKbps)
{
    if (encoder != nullptr && newSampleRate == sampleRate && newChannels == channels
        && newBitrateKbps == bitrateKbps)
        return true;

    close();

    if ((newChannels != 1 && newChannels != 2) || newSampleRate < 8000)
        return false;

    int error = 0;
    auto* created = opus_encoder_create (kOpusRate, newChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);

    if (error != OPUS_OK || created == nullptr)
    {
        if (created != nullptr)
            opus_encoder_destroy (created);

        return false;
    }

    opus_encoder_ctl (created, OPUS_SET_BITRATE (newBitrateKbps * 1000));
    opus_encoder_ctl (created, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl (created, OPUS_SET_COMPLEXITY (10));
    opus_encoder_ctl (created, OPUS_SET_BANDWIDTH (OPUS_BANDWIDTH_FULLBAND));

    encoder = created;
    sampleRate = newSampleRate;
    channels = newChannels;
    bitrateKbps = newBitrateKbps;
    resampleRatio = (double) sampleRate / (double) kOpusRate;

    for (auto& r : resamplers)
        r.reset();

    for (auto& v : pendingInput) v.clear();
    for (auto& v : resampled) v.clear();
    pending48k.clear();
    packetBuffer.assign ((size_t) kMaxPacketBytes, 0);
    return true;
}

void OpusStreamEncoder::encode (const int16_t* samples, int numFrames, const PacketSink& onPacket)
{
    const int c = channels;

    if (encoder == nullptr || numFrames <= 0 || samples == nullptr || c <= 0)
        return;

    if (sampleRate == kOpusRate)
    {
        pending48k.insert (pending48k.end(), samples, samples + (size_t) c * (size_t) numFrames);
    }
    else
    {
        for (int ch = 0; ch < c; ++ch)
        {
            auto& in = pendingInput[(size_t) ch];
            const auto old = in.size();
            in.resize (old + (size_t) numFrames);

            for (int i = 0; i < numFrames; ++i)
                in[old + (size_t) i] = (float) samples[i * c + ch] / 32768.0f;
        }

        const auto n = (int) std::floor ((double) pendingInput[0].size() / resampleRatio);

        if (n > 0)
        {
            int used = 0;

            for (int ch = 0; ch < c; ++ch)
            {
                auto& out = resampled[(size_t) ch];
                out.resize ((size_t) n);
                used = resamplers[(size_t) ch].process (resampleRatio, pendingInput[(size_t) ch].data(), out.data(), n);
            }

            if (used > 0)
                for (int ch = 0; ch < c; ++ch)
                {
                    auto& in = pendingInput[(size_t) ch];
                    in.erase (in.begin(), in.begin() + (std::ptrdiff_t) std::min ((size_t) used, in.size()));
                }

            const auto old = pending48k.size();
            pending48k.resize (old + (size_t) n * (size_t) c);
            auto* dest = pending48k.data() + old;

            for (int i = 0; i < n; ++i)
                for (int ch = 0; ch < c; ++ch)
                    *dest++ = Pcm16::from (resampled[(size_t) ch][(size_t) i]);
        }
    }

    const size_t frame = (size_t) c * kFrameSize;
    size_t start = 0;

    while (pending48k.size() - start >= frame)
    {
        const auto n = opus_encode (encoder, pending48k.data() + start, kFrameSize,
                                    packetBuffer.data(), (opus_int32) packetBuffer.size());

        if (n > 0 && onPacket)
            onPacket (packetBuffer.data(), n);

        start += frame;
    }

    pending48k.erase (pending48k.begin(), pending48k.begin() + (std::ptrdiff_t) start);
}

void OpusStreamEncoder::close()
{
    if (encoder != nullptr)
    {
        opus_encoder_destroy (encoder);
        encoder = nullptr;
    }

    for (auto& v : pendingInput) v.clear();
    for (auto& v : resampled) v.clear();
    pending48k.clear();
}
