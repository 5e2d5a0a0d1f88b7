#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "net/LanAddress.h"

#include <BinaryData.h>

#include <cmath>
#include <functional>

namespace
{
constexpr int kHeaderHeight = 26;
constexpr int kSideMargin = 18;
constexpr uint64_t kBufferingWindowMs = 299;

constexpr juce::juce_wchar kBlockCursor = 0x2588; // FULL BLOCK

// The framework answers a character that a FreeType face lacks with the face's
// empty .notdef glyph instead of falling back to another font.
bool drawsCharacter (const juce::Font& font, juce::juce_wchar c)
{
    auto* typeface = font.getTypefacePtr().get();

    if (typeface == nullptr)
        return false;

    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface->getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

    juce::Path outline;
    return glyphs.size() == 1 && typeface->getOutlineForGlyph (glyphs.getFirst(), outline) && ! outline.isEmpty();
}

// Draws something sharp over a blurred copy of itself. drawSharp paints, in the
// current colour, into an off-screen image whose inner rectangle lies on area.
void drawGlowing (juce::Graphics& g, juce::Colour colour, juce::Rectangle<int> area, int glowRadius, float glowAlpha,
                  const std::function<void (juce::Graphics&, juce::Rectangle<int>)>& drawSharp)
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
        juce::DropShadow (colour.withAlpha (VelmarStreamEditor::glowAlphaByte (glowAlpha)), r, {}).drawForImage (g, image);

    // The shadow leaves its own translucent colour selected, and an image is drawn
    // with the current opacity: the sharp text must go on at full strength.
    g.setOpacity (1.0f);
    g.drawImageAt (image, 0, 0);
}
} // namespace

//==============================================================================
juce::Typeface::Ptr VelmarStreamEditor::vgaTypeface()
{
    static const juce::Typeface::Ptr tf = juce::Typeface::createSystemTypefaceFor (BinaryData::VT323Regular_ttf,
                                                                                  (size_t) BinaryData::VT323Regular_ttfSize);
    return tf;
}

juce::Font VelmarStreamEditor::fontFrom (const juce::Typeface::Ptr& typeface, float height)
{
    if (typeface != nullptr)
        return juce::Font (typeface).withHeight (height);

    return juce::Font (juce::Font::getDefaultMonospacedFontName(), 14.0f, juce::Font::plain).withHeight (height);
}

juce::Font VelmarStreamEditor::vgaFont (float height)
{
    return fontFrom (vgaTypeface(), height);
}

juce::uint8 VelmarStreamEditor::glowAlphaByte (float glowAlpha) noexcept
{
    if (! (glowAlpha > 0.0f)) // NaN too
        return 0;

    if (glowAlpha >= 1.0f)
        return 255;

    return (juce::uint8) std::nearbyint ((double) glowAlpha * 255.0); // ties to even
}

void VelmarStreamEditor::drawGlowText (juce::Graphics& g, const juce::String& text, const juce::Font& font,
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

//==============================================================================
VelmarStreamEditor::Status VelmarStreamEditor::chooseStatus (bool listening, int listeners, bool wasPlaying,
                                                             uint64_t playStartMs, uint64_t nowMs)
{
    if (! listening)
        return { "NOT READY", kRed, "CLOSE & REOPEN YOUR DAW IF THIS PERSISTS" };

    if (wasPlaying && listeners > 0 && nowMs - playStartMs <= kBufferingWindowMs)
        return { "BUFFERING...", kYellow, "THE PHONE NEEDS A MOMENT TO START" };

    if (listeners == 1)
        return { "ON AIR", kGreen, "1 PHONE CONNECTED, PC SPEAKERS MUTED" };

    if (listeners > 1)
        return { "ON AIR", kGreen, juce::String (listeners) + " PHONES CONNECTED, PC SPEAKERS MUTED" };

    return { "WAITING FOR PHONE", kYellow, "OPEN THE VORNA APP ON YOUR PHONE" };
}

//==============================================================================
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

    const auto& streamer = processorRef.getStreamer();
    const bool listening = streamer.isListening();
    const int listeners = streamer.getListenerCount();
    const bool playing = processorRef.isTransportPlaying();
    const uint64_t playStartMs = processorRef.getPlayStartMs();
    const uint64_t nowMs = playing ? (uint64_t) juce::Time::getMillisecondCounter() : 0;

    auto status = chooseStatus (listening, listeners, playing, playStartMs, nowMs);
    statusText = status.text;
    statusColour = status.colour;
    detailText = status.detail;

    // The network may come and go while the screen is up (Wi-Fi joined late).
    if (showingListen)
        refreshListenScreen();

    repaint();
}

void VelmarStreamEditor::refreshListenScreen()
{
    listenScreen.setAddress (LanAddress::find(), AudioStreamer::httpPort);
    listenScreen.setRelay (processorRef.getStreamer().getRelay().getStatus());
}

void VelmarStreamEditor::toggleScreen()
{
    showingListen = ! showingListen;

    if (showingListen)
        refreshListenScreen();

    repaint();
}

void VelmarStreamEditor::mouseUp (const juce::MouseEvent& e)
{
    if (e.mouseWasClicked())
        toggleScreen();
}

void VelmarStreamEditor::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    g.fillAll (kBg);
    paintHeader (g, w, h);

    const juce::Rectangle<int> body (0, kHeaderHeight, w, juce::jmax (0, h - 2 * kHeaderHeight));

    if (showingListen)
        listenScreen.paint (g, body);
    else
        paintStatus (g, w, h);

    paintFooter (g, w, h);

    // The code stays off the glass: a camera reads its modules best unstriped.
    juce::Graphics::ScopedSaveState saved (g);

    if (showingListen)
        g.excludeClipRegion (listenScreen.codeBounds (body));

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x2E));

    for (int y = 2; y < h; y += 3)
        g.fillRect (0, y, w, 1);
}

void VelmarStreamEditor::paintHeader (juce::Graphics& g, int w, int h) const
{
    const juce::Rectangle<int> header (0, 0, w, juce::jmin (h, kHeaderHeight));
    juce::DropShadow (kText.withAlpha ((juce::uint8) 0x59), 10, {}).drawForRectangle (g, header);
    g.setColour (kText);
    g.fillRect (header);

    const juce::Rectangle<int> headerText (8, 0, juce::jmax (0, w - 16), header.getHeight());
    g.setColour (kBg);
    g.setFont (vgaFont (18.0f));
    g.drawText ("VORNA.EXE", headerText, juce::Justification::centredLeft, true);
    g.drawText ("v1.0", headerText, juce::Justification::centredRight, true);
}

void VelmarStreamEditor::paintStatus (juce::Graphics& g, int w, int h) const
{
    juce::Rectangle<int> content (kSideMargin, kHeaderHeight + 12, juce::jmax (0, w - 2 * kSideMargin), juce::jmax (0, h - 50));

    drawGlowText (g, "C:\\VORNA> STATUS", vgaFont (16.0f), kDim, content.removeFromTop (20),
                  juce::Justification::centredLeft, 5, 0.5f);
    content.removeFromTop (16);

    const auto statusRow = content.removeFromTop (40);
    const auto statusFont = vgaFont (34.0f);
    const auto cursorText = juce::String::charToString (kBlockCursor);
    const bool cursorOn = (tickCount / 2) % 2 == 0;

    if (! cursorOn)
    {
        drawGlowText (g, statusText, statusFont, statusColour, statusRow, juce::Justification::centredLeft, 10, 0.6f);
    }
    else if (drawsCharacter (statusFont, kBlockCursor))
    {
        drawGlowText (g, statusText + cursorText, statusFont, statusColour, statusRow, juce::Justification::centredLeft, 10, 0.6f);
    }
    else
    {
        // VT323 has no full block: take the cursor from the monospaced font, right
        // after the word, as font fallback would, and let both share one glow.
        drawGlowing (g, statusColour, statusRow, 10, 0.6f, [&] (juce::Graphics& ig, juce::Rectangle<int> inner)
        {
            ig.setFont (statusFont);
            ig.drawText (statusText, inner, juce::Justification::centredLeft, true);
            const int advance = juce::roundToInt (statusFont.getStringWidthFloat (statusText));
            ig.setFont (fontFrom (nullptr, 34.0f));
            ig.drawText (cursorText, inner.withTrimmedLeft (advance), juce::Justification::centredLeft, true);
        });
    }

    content.removeFromTop (8);

    drawGlowText (g, detailText, vgaFont (16.0f), kDim, content.removeFromTop (20),
                  juce::Justification::centredLeft, 5, 0.5f);
}

void VelmarStreamEditor::paintFooter (juce::Graphics& g, int w, int h) const
{
    const int footerHeight = juce::jmin (h, kHeaderHeight);
    const juce::Rectangle<int> footer (kSideMargin, h - footerHeight, juce::jmax (0, w - 2 * kSideMargin), footerHeight);

    if (w > 2 * kSideMargin)
    {
        g.setColour (kRule);
        g.fillRect (kSideMargin, h - kHeaderHeight, w - 2 * kSideMargin, 1);
    }

    drawGlowText (g, "PORT 3000", vgaFont (15.0f), kDim, footer, juce::Justification::centredLeft, 5, 0.5f);
    drawGlowText (g, "OVM SYSTEMS", vgaFont (15.0f), kDim, footer, juce::Justification::centredRight, 5, 0.5f);
}

void VelmarStreamEditor::resized() {}
