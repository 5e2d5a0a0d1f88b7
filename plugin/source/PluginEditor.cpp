#include "PluginEditor.h"
#include "PluginProcessor.h"

VelmarStreamEditor::VelmarStreamEditor (VelmarStreamProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    setSize (380, 220);
    startTimer (250);
}

VelmarStreamEditor::~VelmarStreamEditor()
{
    stopTimer();
}

void VelmarStreamEditor::timerCallback()
{
    ++tickCount;
    repaint();
}

void VelmarStreamEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1A1C1A));
}

void VelmarStreamEditor::resized() {}
