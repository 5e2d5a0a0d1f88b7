#pragma once

#include <cstdint>
#include <vector>

struct shine_global_flags;

/** MPEG-1 Layer III encoder over shine: collects interleaved 16-bit samples into
    whole frames and appends the bytes of every finished frame. */
class Mp3Encoder
{
public:
    Mp3Encoder() = default;
    ~Mp3Encoder();

    bool init (int sampleRate, int channels, int bitrateKbps);
    void encode (const int16_t* samples, int numFrames, std::vector<uint8_t>& out);
    void close();

    shine_global_flags* encoder = nullptr;
    int sampleRate = 0;
    int channels = 0;
    int bitrateKbps = 192;
    int samplesPerPass = 1152;
    std::vector<int16_t> frameBuffer;
    int frameFill = 0;

    Mp3Encoder (const Mp3Encoder&) = delete;
    Mp3Encoder& operator= (const Mp3Encoder&) = delete;
};
