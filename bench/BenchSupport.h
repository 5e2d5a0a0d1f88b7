#pragma once

// Shared pieces of the benchmark tools: timing, order statistics, and a
// deterministic music-like test signal, so that every tool encodes the same audio.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench
{
inline int64_t nowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/** Nearest-rank percentile (p in 0 ... 100) of an unsorted sample set. */
inline double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;

    std::sort (v.begin(), v.end());
    const auto rank = (size_t) std::ceil (p / 100.0 * (double) v.size());
    return v[std::min (v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

inline double median (std::vector<double> v)
{
    return percentile (std::move (v), 50.0);
}

/** Small, fast, deterministic generator (xorshift32). */
struct Noise
{
    uint32_t state = 0x9e3779b9u;

    float next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (float) ((int32_t) state) / 2147483648.0f;
    }
};

/** Music-like stereo audio as two float channels: a chord progression of rich
    harmonic voices with note envelopes, a bass line, noisy hi-hats and a kick,
    panned apart so that the channels differ. Peaks stay below full scale. */
inline std::vector<std::vector<float>> makeMusic (int sampleRate, double seconds)
{
    const auto n = (size_t) (seconds * sampleRate);
    std::vector<std::vector<float>> out (2, std::vector<float> (n, 0.0f));

    constexpr double kTwoPi = 6.283185307179586;
    const double beat = 60.0 / 124.0; // 124 bpm
    const int chords[4][3] = { { 57, 60, 64 }, { 53, 57, 60 }, { 55, 59, 62 }, { 52, 55, 59 } };
    const int bass[8] = { 33, 33, 45, 33, 29, 41, 31, 28 };
    auto hz = [] (int midi) { return 440.0 * std::pow (2.0, (midi - 69) / 12.0); };

    Noise noise;
    double phase[3] = {}, bassPhase = 0.0, kickPhase = 0.0;
    float hatState = 0.0f;

    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / sampleRate;
        const double beats = t / beat;
        const int bar = (int) (beats / 4.0);
        const double inBeat = beats - std::floor (beats);
        const double inEighth = beats * 2.0 - std::floor (beats * 2.0);
        const auto& chord = chords[bar % 4];

        double left = 0.0, right = 0.0;

        // Chord voices: a few harmonics each, a slow attack and decay per half bar.
        const double halfBar = beats / 2.0 - std::floor (beats / 2.0);
        const double padEnv = std::min (1.0, halfBar * 20.0) * std::exp (-halfBar * 1.5);

        for (int v = 0; v < 3; ++v)
        {
            phase[v] += kTwoPi * hz (chord[v]) / sampleRate;
            double s = 0.0;
            for (int h = 1; h <= 6; ++h)
                s += std::sin (phase[v] * h + 0.3 * h) / (h * h * 0.7 + 0.3);
            const double pan = 0.25 + 0.25 * v;
            left += s * padEnv * 0.09 * (1.0 - pan);
            right += s * padEnv * 0.09 * pan;
        }

        // Bass: one note per beat, plucked.
        bassPhase += kTwoPi * hz (bass[(int) beats % 8]) / sampleRate;
        const double bassEnv = std::exp (-inBeat * 4.0);
        const double b = (std::sin (bassPhase) + 0.4 * std::sin (2.0 * bassPhase)) * bassEnv * 0.22;
        left += b;
        right += b;

        // Kick on every beat: a falling sine sweep.
        kickPhase += kTwoPi * (45.0 + 120.0 * std::exp (-inBeat * 30.0)) / sampleRate;
        const double k = std::sin (kickPhase) * std::exp (-inBeat * 9.0) * 0.3;
        left += k;
        right += k;

        // Hi-hat on every eighth: high-passed noise with a fast decay.
        const float white = noise.next();
        const float hp = white - hatState;
        hatState = white;
        const double hat = hp * std::exp (-inEighth * 30.0) * 0.06;
        left += hat * 0.8;
        right += hat * 1.2;

        out[0][i] = (float) std::clamp (left, -0.98, 0.98);
        out[1][i] = (float) std::clamp (right, -0.98, 0.98);
    }

    return out;
}

/** The same signal interleaved as 16-bit samples, the way the ring carries it. */
inline std::vector<int16_t> toInterleavedPcm16 (const std::vector<std::vector<float>>& channels)
{
    const size_t n = channels[0].size();
    std::vector<int16_t> out (n * 2);

    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 2; ++c)
            out[2 * i + c] = (int16_t) std::lrint (std::clamp (channels[c][i], -1.0f, 1.0f) * 32767.0f);

    return out;
}

/** Writes interleaved 16-bit stereo as a plain RIFF WAVE file. */
inline bool writeWav (const std::string& path, const std::vector<int16_t>& pcm, int sampleRate)
{
    FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
        return false;

    auto u32 = [f] (uint32_t v) { std::fwrite (&v, 4, 1, f); };
    auto u16 = [f] (uint16_t v) { std::fwrite (&v, 2, 1, f); };
    const auto dataBytes = (uint32_t) (pcm.size() * 2);

    std::fwrite ("RIFF", 1, 4, f); u32 (36 + dataBytes);
    std::fwrite ("WAVEfmt ", 1, 8, f); u32 (16); u16 (1); u16 (2);
    u32 ((uint32_t) sampleRate); u32 ((uint32_t) sampleRate * 4); u16 (4); u16 (16);
    std::fwrite ("data", 1, 4, f); u32 (dataBytes);
    std::fwrite (pcm.data(), 2, pcm.size(), f);
    return std::fclose (f) == 0;
}
} // namespace bench
