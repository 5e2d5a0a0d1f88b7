#include "RetroText.h"

#include <BinaryData.h>

#include <cmath>

juce::Typeface::Ptr RetroText::vgaTypeface()
{
    static const juce::Typeface::Ptr tf = juce::Typeface::createSystemTypefaceFor (BinaryData::VT323Regular_ttf,
                                                                                  (size_t) BinaryData::VT323Regular_ttfSize);
    return tf;
}

juce::Font RetroText::fontFrom (const juce::Typeface::Ptr& typeface, float height)
{
    if (typeface != nullptr)
        return juce::Font (typeface).withHeight (height);

    return juce::Font (juce::Font::getDefaultMonospacedFontName(), 14.0f, juce::Font::plain).withHeight (height);
}

juce::Font RetroText::vgaFont (float height)
{
    return fontFrom (vgaTypeface(), height);
}

juce::uint8 RetroText::glowAlphaByte (float glowAlpha) noexcept
{
    if (! (glowAlpha > 0.0f)) // NaN too
        return 0;

    if (glowAlpha >= 1.0f)
        return 255;

    return (juce::uint8) std::nearbyint ((double) glowAlpha * 255.0); // ties to even
}

void RetroText::drawGlowing (juce::Graphics& g, juce::Colour colour, juce::Rectangle<int> area, int glowRadius,
                             float glowAlpha, const std::function<void (juce::Graphics&, juce::Rectangle<int>)>& drawSharp)
{
    if (area.getWidth() <= 0 || area.getHeight() <= 0)
        return;

    // The blur never leaves the image it blurs, so the image is padded by the radius.
    const int r = juce::jmax (0, glowRadius);

    // Glyph baselines are rounded half to even, so text moved by an odd number of
    // rows can land a row away from where drawText puts it. One more row on top
    // keeps the image's origin on an even row.
    const int extraTop = (area.getY() - r) & 1;

    juce::Image image (juce::Image::ARGB, area.getWidth() + 2 * r, area.getHeight() + 2 * r + extraTop, true);

    {
        juce::Graphics ig (image);
        ig.setColour (colour);
        drawSharp (ig, { r, r + extraTop,
                         juce::jmax (0, image.getWidth() - 2 * r),
                         juce::jmax (0, image.getHeight() - 2 * r - extraTop) });
    }

    juce::Graphics::ScopedSaveState saved (g);
    g.setOrigin (area.getX() - r, area.getY() - r - extraTop);

    if (r > 0)
        juce::DropShadow (colour.withAlpha (glowAlphaByte (glowAlpha)), r, {}).drawForImage (g, image);

    // The shadow leaves its own translucent colour selected, and an image is drawn
    // with the current opacity: the sharp text must go on at full strength.
    g.setOpacity (1.0f);
    g.drawImageAt (image, 0, 0);
}

void RetroText::drawGlowText (juce::Graphics& g, const juce::String& text, const juce::Font& font,
                              juce::Colour colour, juce::Rectangle<int> area,
                              juce::Justification justification, int glowRadius, float glowAlpha)
{
    if (text.isEmpty())
        return;

    drawGlowing (g, colour, area, glowRadius, glowAlpha, [&] (juce::Graphics& ig, juce::Rectangle<int> inner)
    {
        ig.setFont (font);
        ig.drawText (text, inner, justification, true);
    });
}
