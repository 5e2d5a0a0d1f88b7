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

    /** Size in bytes of the MPEG-1 Layer III frame whose header starts at h
        (4 bytes), or 0 if h is not such a header. */
    static int frameSizeAt (const uint8_t* h) noexcept;

    /** The library's fixed-point transform overflows on loud input (above about
        -5 dBFS) and then writes bursts of distortion; it also plays back 9/8 of
        its input (1 dB louder). Every sample is halved on the way in, so full
        scale stays clean and the stream sounds 5 dB below the host's output
        (0.5 * 9/8 = 0.5625). */
    static constexpr int inputHeadroomBits = 1;

    Mp3Encoder (const Mp3Encoder&) = delete;
    Mp3Encoder& operator= (const Mp3Encoder&) = delete;

private:
    friend struct TestSeams;

    void takeWholeFrames (std::vector<uint8_t>& out);

    shine_global_flags* encoder = nullptr;
    int sampleRate = 0;
    int channels = 0;
    int bitrateKbps = 192;
    int samplesPerPass = 1152;
    std::vector<int16_t> frameBuffer;
    int frameFill = 0;

    /** True when one-channel input is coded as two identical channels: a mono
        granule may hold no more than 4095 bits, which a constant 320 kbit/s
        exceeds at 44100 and 32000 Hz, and the library then writes a corrupt
        stream. */
    bool monoAsStereo = false;

    /** Encoded bytes not yet handed out. The library returns its output in whole
        32-bit words, so a frame whose size is not a multiple of four ends in the
        next frame's output; only whole frames leave this buffer. */
    std::vector<uint8_t> pending;
};
