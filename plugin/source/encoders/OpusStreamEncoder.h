#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

struct OpusEncoder;

/** Resamples the stream to 48 kHz and encodes it into 10 ms Opus packets. */
class OpusStreamEncoder
{
public:
    using PacketSink = std::function<void (const unsigned char*, int)>;

    OpusStreamEncoder() = default;
    ~OpusStreamEncoder();

    bool init (int sampleRate, int channels, int bitrateKbps);
    void encode (const int16_t* samples, int numFrames, const PacketSink& onPacket);
    void close();

    OpusStreamEncoder (const OpusStreamEncoder&) = delete;
    OpusStreamEncoder& operator= (const OpusStreamEncoder&) = delete;

private:
    friend struct TestSeams;

    OpusEncoder* encoder = nullptr;
    int sampleRate = 0;
    int channels = 0;
    int bitrateKbps = 128;
    double resampleRatio = 1.0;
    std::array<juce::LagrangeInterpolator, 2> resamplers;
    std::array<std::vector<float>, 2> pendingInput;
    std::array<std::vector<float>, 2> resampled;
    std::vector<int16_t> pending48k;
    std::vector<uint8_t> packetBuffer;
};
