#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "AudioStreamer.h"

#include <atomic>
#include <cstdint>
#include <vector>

class VelmarStreamProcessor : public juce::AudioProcessor
{
public:
    VelmarStreamProcessor();
    ~VelmarStreamProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Host rate as the stream uses it: rounded half to even, never below 1 Hz. */
    static int streamRateFor (double hostRate) noexcept;

    /** One float sample as a 16-bit stream sample: clipped to +-32767, NaN as 0. */
    static int16_t toPcm16 (float x) noexcept;

    /** Interleaves the first one or two channels of a block as 16-bit samples. */
    static void convertBlock (const float* const* channels, int numChannels, int numFrames, int16_t* dest) noexcept;

    /** Whether listeners present since listenersSinceMs (millisecond counter)
        have been there long enough for the speakers to be muted at nowMs. */
    static bool muteIsDue (uint32_t nowMs, uint32_t listenersSinceMs) noexcept;

    AudioStreamer& getStreamer() noexcept { return streamer; }
    const AudioStreamer& getStreamer() const noexcept { return streamer; }

    /** The host's playing flag as last seen, and since when it has been playing
        (millisecond counter). */
    bool isTransportPlaying() const noexcept { return wasPlaying.load(); }
    uint64_t getPlayStartMs() const noexcept { return playStartMs.load(); }

private:
    friend struct TestSeams;

    AudioStreamer streamer;
    PlayheadState& transport { streamer.getTransport() }; // lives as long as the streamer
    std::vector<int16_t> interleaved;
    std::atomic<int> streamChannels { 0 }; // the stream's frame width, from the last prepare
    std::atomic<bool> wasPlaying { false };
    std::atomic<uint64_t> playStartMs { 0 };
    std::atomic<uint64_t> listenersSinceMs { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarStreamProcessor)
};
