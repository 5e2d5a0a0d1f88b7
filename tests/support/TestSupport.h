#pragma once

#include "PluginProcessor.h"

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support
{
/** Polls a condition for up to timeoutMs. */
inline bool eventually (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return condition();
}

inline bool portAcceptsConnections (int port = 3000)
{
    juce::StreamingSocket s;
    return s.connect ("127.0.0.1", port, 500);
}

/** A play head whose answers the test sets. */
struct FakePlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};

        PositionInfo info;
        info.setIsPlaying (playing);

        if (seconds >= 0.0)
            info.setTimeInSeconds (seconds);

        return info;
    }

    bool hasPosition = true;
    bool playing = false;
    double seconds = -1.0; // negative: no time in seconds
};

/** A stereo block of a constant value. */
inline juce::AudioBuffer<float> constantBlock (int channels, int frames, float value)
{
    juce::AudioBuffer<float> b (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, frames);

    return b;
}
} // namespace testing_support
