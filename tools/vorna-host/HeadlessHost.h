#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

/** A minimal VST3 host without audio device or display: loads a bundle through
    JUCE's VST3 hosting, prepares it, and feeds it blocks paced in real time from
    a tone or an audio file, with a play head whose transport can start and stop. */
class HeadlessHost : private juce::Thread,
                     private juce::AudioPlayHead
{
public:
    struct Options
    {
        juce::String pluginPath;
        double sampleRate = 48000.0;
        int blockSize = 512;
        int channels = 2;
        double toneHz = 440.0;
        double rightToneHz = 0.0; // the right channel's tone; 0: the same as the left
        float toneGain = 0.5f;
        juce::File inputFile;
        bool startPlaying = true;
        bool clicks = false; // a click a second in place of the tone
    };

    struct Status
    {
        int64_t blocks = 0;
        float outputRmsDb = -100.0f;
        float outputPeak = 0.0f;
        bool playing = false;
        double sampleRate = 0.0;
        int64_t lastClickNs = 0; // CLOCK_MONOTONIC when the last click's block was handed over; 0: none yet
    };

    explicit HeadlessHost (Options);
    ~HeadlessHost() override;

    /** Loads and prepares the plug-in; returns an error text, empty on success. */
    juce::String load();

    void start();
    void stop();

    void setPlaying (bool shouldPlay);

    /** Re-prepares the plug-in at a new rate and block size, as a DAW does when the
        session changes. Call from any thread; the work happens on the message thread. */
    void requestPrepare (double newRate, int newBlockSize);

    Status getStatus() const;
    juce::AudioPluginInstance* getPlugin() const { return plugin.get(); }
    static juce::String describe (const juce::PluginDescription&);

private:
    void run() override;
    juce::Optional<PositionInfo> getPosition() const override;

    void prepare (double rate, int block);
    void fillInput (juce::AudioBuffer<float>&);

    Options options;
    juce::AudioPluginFormatManager formats;
    juce::AudioFormatManager audioFormats;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioFormatReaderSource> fileSource;
    std::unique_ptr<juce::ResamplingAudioSource> resampler;

    double currentRate = 48000.0;
    int currentBlock = 512;
    double phase = 0.0;
    double rightPhase = 0.0;

    std::atomic<bool> playing { true };
    std::atomic<int64_t> playedSamples { 0 };
    std::atomic<int64_t> blocksProcessed { 0 };
    std::atomic<float> lastRmsDb { -100.0f };
    std::atomic<float> lastPeak { 0.0f };
    std::atomic<double> rateForStatus { 0.0 };
    std::atomic<int64_t> lastClickNs { 0 };
    int64_t blocksUntilClick = 0;
};
