#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <set>
#include <utility>

namespace pixel_support
{
using Point = std::pair<int, int>; // x, y
using PointSet = std::set<Point>;

/** Keeps the message manager alive for a test; timers and painting need it. */
struct Gui
{
    juce::ScopedJuceInitialiser_GUI init;
};

inline juce::Image blank (int w, int h)
{
    return juce::Image (juce::Image::ARGB, w, h, true);
}

/** The pixels that a plain drawText in the given colour, onto an opaque
    background, leaves exactly in that colour: the text's solid ink. */
inline PointSet plainTextInk (const juce::String& text, const juce::Font& font, juce::Colour colour,
                              juce::Colour background, juce::Rectangle<int> area,
                              juce::Justification justification, int w, int h);

/** Pixels of exactly the given colour inside a region. */
inline PointSet pixelsOf (const juce::Image& image, juce::Colour colour, juce::Rectangle<int> region)
{
    PointSet found;
    region = region.getIntersection (image.getBounds());

    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            if (image.getPixelAt (x, y).getARGB() == colour.getARGB())
                found.insert ({ x, y });

    return found;
}

inline PointSet plainTextInk (const juce::String& text, const juce::Font& font, juce::Colour colour,
                              juce::Colour background, juce::Rectangle<int> area,
                              juce::Justification justification, int w, int h)
{
    auto image = blank (w, h);

    {
        juce::Graphics g (image);
        g.fillAll (background);
        g.setColour (colour);
        g.setFont (font);
        g.drawText (text, area, justification, true);
    }

    return pixelsOf (image, colour, image.getBounds());
}

inline PointSet withoutRows (const PointSet& points, const std::function<bool (int)>& dropRow)
{
    PointSet kept;

    for (const auto& p : points)
        if (! dropRow (p.second))
            kept.insert (p);

    return kept;
}

inline juce::String describe (const PointSet& s)
{
    if (s.empty())
        return "{}";

    int x0 = s.begin()->first, x1 = x0, y0 = s.begin()->second, y1 = y0;

    for (const auto& p : s)
    {
        x0 = juce::jmin (x0, p.first);
        x1 = juce::jmax (x1, p.first);
        y0 = juce::jmin (y0, p.second);
        y1 = juce::jmax (y1, p.second);
    }

    return juce::String ((int) s.size()) + " px in x " + juce::String (x0) + ".." + juce::String (x1)
         + ", y " + juce::String (y0) + ".." + juce::String (y1);
}
} // namespace pixel_support
