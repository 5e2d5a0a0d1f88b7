// The pixel font and the glowing text of the status screen.

#include "../support/PixelSupport.h"
#include "editor/RetroText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pixel_support;

TEST (RetroText, VgaFontIsTheEmbeddedTypefaceAtThePixelHeight)
{
    Gui gui;
    auto tf = RetroText::vgaTypeface();
    ASSERT_NE (tf, nullptr);
    EXPECT_EQ (tf->getName(), "VT323");
    EXPECT_EQ (tf->getStyle(), "Regular");
    EXPECT_EQ (RetroText::vgaTypeface(), tf) << "made once and shared";

    for (float h : { 15.0f, 16.0f, 18.0f, 34.0f })
    {
        const auto font = RetroText::vgaFont (h);
        EXPECT_EQ (font.getTypefacePtr(), tf);
        EXPECT_EQ (font.getTypefaceName(), "VT323");
        EXPECT_FLOAT_EQ (font.getHeight(), h);
        EXPECT_NEAR (font.getAscent() + font.getDescent(), h, 0.01f);
        EXPECT_FALSE (font.isBold() || font.isItalic() || font.isUnderlined());
    }
}

namespace
{
bool hasOutline (juce::Typeface& tf, juce::juce_wchar c)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    tf.getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

    juce::Path outline;
    return glyphs.size() == 1 && tf.getOutlineForGlyph (glyphs[0], outline) && ! outline.isEmpty();
}
} // namespace

TEST (RetroText, VgaFontHasEveryCharacterOfTheTextsButTheCursor)
{
    Gui gui;
    auto tf = RetroText::vgaTypeface();
    ASSERT_NE (tf, nullptr);

    // A missing glyph would be drawn as an empty cell.
    const juce::String used ("VORNA.EXEv1.0C:\\>STATUSNOTREADYBUFFERING...ONAIRWAITINGFORPHONE"
                             "CLOSE&REOPENYOURDAWIFTHISPERSISTS,0123456789");

    for (auto p = used.getCharPointer(); ! p.isEmpty(); ++p)
        EXPECT_TRUE (hasOutline (*tf, *p)) << "no glyph for '" << juce::String::charToString (*p) << "'";

    // The full block is not in VT323, so the screen takes it from the monospaced font.
    EXPECT_FALSE (hasOutline (*tf, 0x2588));
    auto mono = RetroText::fontFrom (nullptr, 34.0f).getTypefacePtr();
    ASSERT_NE (mono, nullptr);
    EXPECT_TRUE (hasOutline (*mono, 0x2588)) << mono->getName();
}

TEST (RetroText, FallsBackToThePlatformMonospacedFont)
{
    Gui gui;
    const auto font = RetroText::fontFrom (nullptr, 16.0f);
    EXPECT_EQ (font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
    EXPECT_FLOAT_EQ (font.getHeight(), 16.0f);
    EXPECT_EQ (font.getStyleFlags(), juce::Font::plain);
}

TEST (RetroText, GlowAlphaRoundsHalfToEvenAndClamps)
{
    Gui gui;
    struct Case
    {
        float glowAlpha;
        int expected;
    };

    const Case cases[] = {
        { 0.6f, 153 },
        { 0.5f, 128 }, // 127.5: the even neighbour
        { 0.0f, 0 },
        { -0.25f, 0 },
        { 1.0f, 255 },
        { 3.0f, 255 },
        { 1.0f / 255.0f, 1 },
        { 0.35f, 89 }, // 89.25
        { std::numeric_limits<float>::quiet_NaN(), 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ ((int) RetroText::glowAlphaByte (c.glowAlpha), c.expected) << "glowAlpha " << c.glowAlpha;
}

TEST (RetroText, GlowTextDrawsNothingForEmptyTextOrArea)
{
    Gui gui;
    const auto font = RetroText::vgaFont (16.0f);
    const juce::Rectangle<int> areas[] = { { 10, 10, 0, 20 }, { 10, 10, 300, 0 }, { 10, 10, -4, 20 }, { 10, 10, 300, -1 } };

    auto check = [&] (const juce::String& text, juce::Rectangle<int> area)
    {
        auto image = blank (340, 60);

        {
            juce::Graphics g (image);
            RetroText::drawGlowText (g, text, font, juce::Colours::white, area,
                                              juce::Justification::centredLeft, 5, 0.6f);
        }

        EXPECT_TRUE (pixelsOf (image, juce::Colours::transparentBlack, image.getBounds()).size() == (size_t) (340 * 60))
            << "text '" << text << "' in " << area.toString();
    };

    check ({}, { 10, 10, 300, 20 });

    for (auto area : areas)
        check ("HELLO", area);
}

namespace
{
struct Rendered
{
    juce::Image plain, glow;
};

Rendered renderBoth (const juce::String& text, juce::Rectangle<int> area, juce::Justification j, int r, float glowAlpha,
                     float fontHeight = 16.0f)
{
    const auto font = RetroText::vgaFont (fontHeight);
    const auto colour = RetroText::kGreen;
    Rendered out { blank (360, 70), blank (360, 70) };

    {
        juce::Graphics g (out.plain);
        g.setColour (colour);
        g.setFont (font);
        g.drawText (text, area, j, true);
    }

    {
        juce::Graphics g (out.glow);
        g.setColour (juce::Colours::red); // the helper must neither use nor leak the caller's colour
        RetroText::drawGlowText (g, text, font, colour, area, j, r, glowAlpha);
        g.fillRect (0, 0, 1, 1);
    }

    EXPECT_EQ (out.glow.getPixelAt (0, 0), juce::Colours::red);
    out.glow.setPixelAt (0, 0, juce::Colours::transparentBlack);

    return out;
}
} // namespace

TEST (RetroText, GlowTextLandsExactlyWherePlainTextDoes)
{
    Gui gui;
    struct Case
    {
        juce::Rectangle<int> area;
        float fontHeight;
        int r;
    };

    // Heights whose centred baseline falls on half a pixel, at even and odd rows.
    const Case cases[] = { { { 20, 15, 300, 20 }, 16.0f, 5 }, { { 20, 16, 300, 20 }, 16.0f, 5 },
                           { { 21, 15, 300, 26 }, 15.0f, 5 }, { { 20, 16, 300, 26 }, 15.0f, 5 },
                           { { 20, 12, 300, 30 }, 34.0f, 10 }, { { 19, 11, 300, 31 }, 34.0f, 10 } };
    const juce::Justification justifications[] = { juce::Justification::centredLeft, juce::Justification::centred,
                                                    juce::Justification::centredRight, juce::Justification::topLeft,
                                                    juce::Justification::bottomRight };

    for (const auto& c : cases)
    for (auto j : justifications)
    {
        SCOPED_TRACE ("area " + c.area.toString() + " height " + juce::String (c.fontHeight)
                      + " justification " + juce::String (j.getFlags()));
        const auto area = c.area;
        const int r = c.r;

        // Without glow the two pictures are the same picture.
        {
            auto [plain, glow] = renderBoth ("C:\\VORNA> STATUS", area, j, r, 0.0f, c.fontHeight);
            int worst = 0;

            for (int y = 0; y < plain.getHeight(); ++y)
                for (int x = 0; x < plain.getWidth(); ++x)
                {
                    const auto a = plain.getPixelAt (x, y), b = glow.getPixelAt (x, y);
                    worst = juce::jmax (worst, std::abs (a.getAlpha() - b.getAlpha()));

                    if (a.getAlpha() > 0)
                        worst = juce::jmax (worst, std::abs (a.getGreen() - b.getGreen()));
                }

            EXPECT_LE (worst, 1);
        }

        // With glow the sharp text is untouched and at full strength, and the halo
        // around it stays within the padding of the helper's image.
        {
            auto [plain, glow] = renderBoth ("C:\\VORNA> STATUS", area, j, r, 0.6f, c.fontHeight);
            const auto ink = pixelsOf (plain, RetroText::kGreen, plain.getBounds());
            ASSERT_GT (ink.size(), 50u);
            EXPECT_EQ (pixelsOf (glow, RetroText::kGreen, glow.getBounds()), ink)
                << describe (pixelsOf (glow, RetroText::kGreen, glow.getBounds())) << " vs " << describe (ink);

            // (one spare row on top keeps the helper's image on an even row)
            const auto padded = area.expanded (r).withTop (area.getY() - r - 1);
            int haloOutsideInk = 0;
            double sx = 0, sy = 0, sw = 0, px = 0, py = 0, pw = 0;

            for (int y = 0; y < glow.getHeight(); ++y)
                for (int x = 0; x < glow.getWidth(); ++x)
                {
                    const int a = glow.getPixelAt (x, y).getAlpha();
                    const int p = plain.getPixelAt (x, y).getAlpha();

                    if (a > 0 && ! padded.contains (x, y))
                        ADD_FAILURE() << "glow at " << x << "," << y << " outside " << padded.toString();

                    if (a > 0 && p == 0)
                        ++haloOutsideInk;

                    sx += x * a; sy += y * a; sw += a;
                    px += x * p; py += y * p; pw += p;
                }

            EXPECT_GT (haloOutsideInk, 50);
            // The halo is centred on the text: the weighted centres agree.
            EXPECT_NEAR (sx / sw, px / pw, 0.75);
            EXPECT_NEAR (sy / sw, py / pw, 0.75);
        }
    }
}

TEST (RetroText, GlowTextShortensWithAnEllipsisLikeDrawText)
{
    Gui gui;
    const juce::Rectangle<int> narrow (20, 15, 60, 20);
    auto [plain, glow] = renderBoth ("CLOSE & REOPEN YOUR DAW IF THIS PERSISTS", narrow, juce::Justification::centredLeft, 5, 0.5f);
    const auto ink = pixelsOf (plain, RetroText::kGreen, plain.getBounds());
    ASSERT_FALSE (ink.empty());
    EXPECT_EQ (pixelsOf (glow, RetroText::kGreen, glow.getBounds()), ink);

    for (const auto& p : ink)
        EXPECT_TRUE (narrow.contains (p.first, p.second));
}
