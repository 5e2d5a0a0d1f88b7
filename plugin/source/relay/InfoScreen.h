#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "IcecastRelay.h"

/** The window's second screen, shown by a click on the status screen and left
    by another click. It has the status screen's size, font and glow, and for now
    one line: where the relay stands. */
class InfoScreen : public juce::Component,
                   private juce::Timer
{
public:
    explicit InfoScreen (const IcecastRelay& relay);
    ~InfoScreen() override;

    void paint (juce::Graphics&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void visibilityChanged() override;

    /** Reads the relay and repaints; the timer calls it while the screen shows. */
    void timerCallback() override;

    const juce::String& getRelayLine() const noexcept { return relayLine; }
    juce::Colour getRelayColour() const noexcept      { return relayColour; }

    /** The colour of a relay state on the screen. */
    static juce::Colour colourFor (IcecastRelay::State) noexcept;

    /** Breaks text into lines of at most maxChars, at spaces where it can. */
    static juce::StringArray wrap (const juce::String& text, int maxChars);

private:
    const IcecastRelay& relay;
    juce::String relayLine;
    juce::String warningLine;
    juce::Colour relayColour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InfoScreen)
};
