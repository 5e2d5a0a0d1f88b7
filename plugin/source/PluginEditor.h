#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class VelmarStreamProcessor;

class VelmarStreamEditor : public juce::AudioProcessorEditor,
                           private juce::Timer
{
public:
    explicit VelmarStreamEditor (VelmarStreamProcessor&);
    ~VelmarStreamEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override;

    VelmarStreamProcessor& processorRef;
    juce::String statusText { "STARTING..." };
    juce::String detailText;
    juce::Colour statusColour { 0xFFB8B8B8 };
    int tickCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarStreamEditor)
};
