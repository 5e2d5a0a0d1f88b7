#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "editor/ListenScreen.h"

#include <cstdint>

class VelmarStreamProcessor;

/** The plug-in window: a fixed-size, text-mode status screen. Four times a
    second it polls the streamer's counters and redraws itself. A click turns it
    to the listen screen (a QR code of the player page for a phone) and back. */
class VelmarStreamEditor : public juce::AudioProcessorEditor,
                           private juce::Timer
{
public:
    explicit VelmarStreamEditor (VelmarStreamProcessor&);
    ~VelmarStreamEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseUp (const juce::MouseEvent&) override;

    /** One tick: chooses the status and repaints. The 250 ms timer calls it; tests
        call it directly to step through ticks without waiting for the clock. */
    void timerCallback() override;

    const juce::String& getStatusText() const noexcept    { return statusText; }
    const juce::String& getDetailText() const noexcept    { return detailText; }
    juce::Colour getStatusColour() const noexcept         { return statusColour; }
    int getTickCount() const noexcept                     { return tickCount; }

    /** Turns between the status screen and the listen screen, as a click does. */
    void toggleScreen();
    bool isShowingListenScreen() const noexcept           { return showingListen; }
    const ListenScreen& getListenScreen() const noexcept  { return listenScreen; }

    //==============================================================================
    // The screen's palette. Inline, so that it is set up before anything that
    // includes this header can use it during static initialisation.
    static inline const juce::Colour kBg     { 0xFF1A1C1A };
    static inline const juce::Colour kText   { 0xFFB8B8B8 };
    static inline const juce::Colour kDim    { 0xFF6A6E69 };
    static inline const juce::Colour kRule   { 0xFF3A3E39 };
    static inline const juce::Colour kGreen  { 0xFF55FF55 };
    static inline const juce::Colour kYellow { 0xFFFFFF55 };
    static inline const juce::Colour kRed    { 0xFFFF5555 };

    /** What the screen says about the service. */
    struct Status
    {
        juce::String text;
        juce::Colour colour;
        juce::String detail;
    };

    /** Picks the status from one reading of the polled values. nowMs is only
        consulted while playing; the difference to playStartMs is unsigned, so a
        start stamped after nowMs never counts as buffering. */
    static Status chooseStatus (bool listening, int listeners, bool wasPlaying,
                                uint64_t playStartMs, uint64_t nowMs);

    //==============================================================================
    // Retro text: the embedded pixel font and text with a halo of its own colour.

    /** The VT323 typeface made from the embedded font data, created once per
        process; null when the platform cannot load it. */
    static juce::Typeface::Ptr vgaTypeface();

    /** The pixel font at a height in pixels (ascent plus descent). */
    static juce::Font vgaFont (float height);

    /** A font from the given typeface, or the platform's monospaced font when
        there is none. */
    static juce::Font fontFrom (const juce::Typeface::Ptr&, float height);

    /** The glow's alpha byte: clamped to 0 ... 1, then rounded half to even. */
    static juce::uint8 glowAlphaByte (float glowAlpha) noexcept;

    /** Draws text where Graphics::drawText would, over a blurred copy of itself in
        the same colour at glowAlpha. */
    static void drawGlowText (juce::Graphics& g, const juce::String& text, const juce::Font& font,
                              juce::Colour colour, juce::Rectangle<int> area,
                              juce::Justification justification, int glowRadius, float glowAlpha);

private:
    void paintHeader (juce::Graphics&, int w, int h) const;
    void paintStatus (juce::Graphics&, int w, int h) const;
    void paintFooter (juce::Graphics&, int w, int h) const;
    void refreshListenScreen();

    VelmarStreamProcessor& processorRef;
    ListenScreen listenScreen;
    bool showingListen = false;
    juce::String statusText { "STARTING..." };
    juce::String detailText;
    juce::Colour statusColour { kText };
    int tickCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarStreamEditor)
};
