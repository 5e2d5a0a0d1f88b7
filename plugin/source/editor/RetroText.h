#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>

/** The look both screens of the window share: the palette of an old text-mode
    display, its pixel font (VT323, embedded), and text that glows with a halo of
    its own colour as phosphor does. */
class RetroText
{
public:
    // Inline, so that the palette is set up before anything that includes this
    // header can use it during static initialisation.
    static inline const juce::Colour kBg     { 0xFF1A1C1A };
    static inline const juce::Colour kText   { 0xFFB8B8B8 };
    static inline const juce::Colour kDim    { 0xFF6A6E69 };
    static inline const juce::Colour kRule   { 0xFF3A3E39 };
    static inline const juce::Colour kGreen  { 0xFF55FF55 };
    static inline const juce::Colour kYellow { 0xFFFFFF55 };
    static inline const juce::Colour kRed    { 0xFFFF5555 };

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

    /** Draws something sharp over a blurred copy of itself. drawSharp paints, in
        the current colour, into an off-screen image whose inner rectangle lies on
        area; whatever it draws shares one glow. */
    static void drawGlowing (juce::Graphics& g, juce::Colour colour, juce::Rectangle<int> area,
                             int glowRadius, float glowAlpha,
                             const std::function<void (juce::Graphics&, juce::Rectangle<int>)>& drawSharp);

    RetroText() = delete;
};
