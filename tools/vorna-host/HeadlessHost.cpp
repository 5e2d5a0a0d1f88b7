#include "HeadlessHost.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

HeadlessHost::HeadlessHost (Options o)
    : juce::Thread ("vorna-host audio"), options (std::move (o))
{
    formats.addFormat (new juce::VST3PluginFormat());
    audioFormats.registerBasicFormats();
    playing = options.startPlaying;
}

HeadlessHost::~HeadlessHost()
{
    stop();

    if (plugin != nullptr)
        plugin->releaseResources();

    plugin.reset();
}

juce::String HeadlessHost::describe (const juce::PluginDescription& d)
{
    return d.name + " by " + d.manufacturerName + " " + d.version + " (" + d.category + ", "
         + juce::String (d.numInputChannels) + " in / " + juce::String (d.numOutputChannels) + " out)";
}

juce::String HeadlessHost::load()
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat vst3;
    vst3.findAllTypesForFile (found, options.pluginPath);

    if (found.isEmpty())
        return "no VST3 plug-in found in " + options.pluginPath;

    juce::String error;
    plugin = formats.createPluginInstance (*found[0], options.sampleRate, options.blockSize, error);

    if (plugin == nullptr)
        return "could not create the plug-in: " + error;

    auto set = options.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);

    // Ask before preparing: once the plug-in is active the VST3 host stops asking it.
    if (! plugin->checkBusesLayoutSupported (layout))
        return "the plug-in refuses the " + set.getDescription() + " layout";

    if (! plugin->setBusesLayout (layout))
        return "could not set the " + set.getDescription() + " layout";

    if (options.inputFile != juce::File())
    {
        auto* reader = audioFormats.createReaderFor (options.inputFile);

        if (reader == nullptr)
            return "cannot read " + options.inputFile.getFullPathName() + ": "
                 + (options.inputFile.existsAsFile() ? "vorna-host reads WAV, AIFF, FLAC, Ogg Vorbis and MP3"
                                                     : "no such file");

        fileSource = std::make_unique<juce::AudioFormatReaderSource> (reader, true);
        fileSource->setLooping (true);
        resampler = std::make_unique<juce::ResamplingAudioSource> (fileSource.get(), false, 2);
    }

    plugin->setPlayHead (this);
    prepare (options.sampleRate, options.blockSize);

    std::cout << "Loaded " << describe (*found[0]) << std::endl;
    return {};
}

void HeadlessHost::prepare (double rate, int block)
{
    // JUCE's VST3 host compares against the current rate and block size and skips
    // the re-preparation when they already match, so they must not be set first.
    currentRate = rate;
    currentBlock = juce::jmax (1, block);
    plugin->prepareToPlay (rate, currentBlock);
    rateForStatus = rate;

    if (resampler != nullptr)
    {
        const double fileRate = fileSource->getAudioFormatReader()->sampleRate;
        resampler->setResamplingRatio (fileRate / rate);
        resampler->prepareToPlay (currentBlock, rate);
    }
}

void HeadlessHost::start()
{
    startThread (juce::Thread::Priority::highest);
}

void HeadlessHost::stop()
{
    stopThread (3000);
}

void HeadlessHost::setPlaying (bool shouldPlay)
{
    playing = shouldPlay;
}

void HeadlessHost::requestPrepare (double newRate, int newBlockSize)
{
    // As a DAW does: on the message thread, with the audio thread stopped, so that
    // prepareToPlay never overlaps a processBlock.
    juce::MessageManager::callAsync ([this, newRate, newBlockSize]
    {
        const bool wasRunning = isThreadRunning();
        stop();
        prepare (newRate, newBlockSize);

        if (wasRunning)
            start();
    });
}

HeadlessHost::Status HeadlessHost::getStatus() const
{
    Status s;
    s.blocks = blocksProcessed.load();
    s.outputRmsDb = lastRmsDb.load();
    s.outputPeak = lastPeak.load();
    s.playing = playing.load();
    s.sampleRate = rateForStatus.load();
    s.lastClickNs = lastClickNs.load();
    return s;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> HeadlessHost::getPosition() const
{
    PositionInfo info;
    info.setIsPlaying (playing.load());
    const auto samples = playedSamples.load();
    info.setTimeInSamples (samples);
    info.setTimeInSeconds ((double) samples / currentRate);
    return info;
}

void HeadlessHost::fillInput (juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();

    if (resampler != nullptr)
    {
        juce::AudioSourceChannelInfo info (&buffer, 0, n);
        resampler->getNextAudioBlock (info);
        return;
    }

    const auto twoPi = juce::MathConstants<double>::twoPi;

    // A click about once a second, at the start of a block, so that the
    // moment its block is handed over is the moment it enters the plug-in:
    // 1 ms of 3 kHz at full gain, then silence. Silence in between keeps a
    // decoder's smearing of one click away from the next.
    if (options.clicks)
    {
        buffer.clear();
        if (--blocksUntilClick <= 0)
        {
            blocksUntilClick = juce::roundToInt (currentRate / n);
            const int length = juce::jmin (n, (int) (currentRate / 1000.0));
            for (int i = 0; i < length; ++i)
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    buffer.setSample (ch, i, (float) (options.toneGain * std::sin (twoPi * 3000.0 * i / currentRate)));
            timespec now {};
            clock_gettime (CLOCK_MONOTONIC, &now);
            lastClickNs = (int64_t) now.tv_sec * 1000000000 + now.tv_nsec;
        }
        return;
    }

    const double delta = twoPi * options.toneHz / currentRate;
    const bool ownRightTone = options.rightToneHz > 0.0 && buffer.getNumChannels() > 1;
    const double rightDelta = twoPi * options.rightToneHz / currentRate;

    for (int i = 0; i < n; ++i)
    {
        const auto v = (float) (options.toneGain * std::sin (phase));
        phase = std::fmod (phase + delta, twoPi);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            buffer.setSample (ch, i, v);

        if (ownRightTone)
        {
            buffer.setSample (1, i, (float) (options.toneGain * std::sin (rightPhase)));
            rightPhase = std::fmod (rightPhase + rightDelta, twoPi);
        }
    }
}

void HeadlessHost::run()
{
    using clock = std::chrono::steady_clock;
    const int channels = options.channels;
    juce::AudioBuffer<float> buffer (channels, currentBlock);
    juce::MidiBuffer midi;
    auto next = clock::now();

    while (! threadShouldExit())
    {
        buffer.setSize (channels, currentBlock, false, false, true);
        fillInput (buffer);
        plugin->processBlock (buffer, midi);

        const float rms = buffer.getRMSLevel (0, 0, currentBlock);
        lastRmsDb = juce::Decibels::gainToDecibels (rms, -100.0f);
        lastPeak = buffer.getMagnitude (0, currentBlock);
        ++blocksProcessed;

        if (playing.load())
            playedSamples += currentBlock;

        next += std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (currentBlock / currentRate));

        // After a long stall, catch up on the clock rather than bursting.
        if (clock::now() - next > std::chrono::milliseconds (200))
            next = clock::now();

        std::this_thread::sleep_until (next);
    }
}
