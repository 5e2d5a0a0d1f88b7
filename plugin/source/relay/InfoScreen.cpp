#include "InfoScreen.h"

#include "../PluginEditor.h"

namespace
{
constexpr int kHeaderHeight = 26;
constexpr int kSideMargin = 18;
constexpr int kCharsPerLine = 40; // VT323 at 17 px in the 344 px between the margins
} // namespace

InfoScreen::InfoScreen (const IcecastRelay& r) : relay (r)
{
    relayColour = VelmarStreamEditor::kDim;
    timerCallback();
}

InfoScreen::~InfoScreen()
{
    stopTimer();
}

juce::Colour InfoScreen::colourFor (IcecastRelay::State s) noexcept
{
    switch (s)
    {
        case IcecastRelay::State::onAir:        return VelmarStreamEditor::kGreen;
        case IcecastRelay::State::connecting:
        case IcecastRelay::State::retrying:     return VelmarStreamEditor::kYellow;
        case IcecastRelay::State::loginRefused:
        case IcecastRelay::State::configError:  return VelmarStreamEditor::kRed;
        case IcecastRelay::State::off:          break;
    }

    return VelmarStreamEditor::kText;
}

juce::StringArray InfoScreen::wrap (const juce::String& text, int maxChars)
{
    juce::StringArray lines;
    auto rest = text.trim();
    maxChars = juce::jmax (1, maxChars);

    while (rest.length() > maxChars)
    {
        int cut = rest.substring (0, maxChars + 1).lastIndexOfChar (' ');

        if (cut <= 0)
            cut = maxChars;

        lines.add (rest.substring (0, cut).trimEnd());
        rest = rest.substring (cut).trimStart();
    }

    if (rest.isNotEmpty())
        lines.add (rest);

    return lines;
}

void InfoScreen::visibilityChanged()
{
    if (isVisible())
    {
        timerCallback();
        startTimer (250);
    }
    else
    {
        stopTimer();
    }
}

void InfoScreen::timerCallback()
{
    const auto status = relay.getStatus();
    relayLine = status.describe();
    relayColour = colourFor (status.state);
    warningLine = status.warning.toUpperCase();
    repaint();
}

void InfoScreen::mouseUp (const juce::MouseEvent&)
{
    setVisible (false);
}

void InfoScreen::paint (juce::Graphics& g)
{
    using Ed = VelmarStreamEditor;
    const int w = getWidth();
    const int h = getHeight();

    g.fillAll (Ed::kBg);

    const juce::Rectangle<int> header (0, 0, w, juce::jmin (h, kHeaderHeight));
    juce::DropShadow (Ed::kText.withAlpha ((juce::uint8) 0x59), 10, {}).drawForRectangle (g, header);
    g.setColour (Ed::kText);
    g.fillRect (header);
    g.setColour (Ed::kBg);
    g.setFont (Ed::vgaFont (18.0f));
    g.drawText ("VORNA.EXE", header.reduced (8, 0), juce::Justification::centredLeft, true);
    g.drawText ("v1.0", header.reduced (8, 0), juce::Justification::centredRight, true);

    juce::Rectangle<int> content (kSideMargin, kHeaderHeight + 12, juce::jmax (0, w - 2 * kSideMargin), juce::jmax (0, h - 50));

    Ed::drawGlowText (g, "C:\\VORNA> RELAY", Ed::vgaFont (16.0f), Ed::kDim, content.removeFromTop (20),
                      juce::Justification::centredLeft, 5, 0.5f);
    content.removeFromTop (12);

    for (const auto& line : wrap (relayLine, kCharsPerLine))
        Ed::drawGlowText (g, line, Ed::vgaFont (20.0f), relayColour, content.removeFromTop (22),
                          juce::Justification::centredLeft, 6, 0.6f);

    if (warningLine.isNotEmpty())
    {
        content.removeFromTop (8);

        for (const auto& line : wrap ("WARNING: " + warningLine, kCharsPerLine + 4))
            Ed::drawGlowText (g, line, Ed::vgaFont (16.0f), Ed::kYellow, content.removeFromTop (18),
                              juce::Justification::centredLeft, 5, 0.5f);
    }

    const int footerHeight = juce::jmin (h, kHeaderHeight);
    const juce::Rectangle<int> footer (kSideMargin, h - footerHeight, juce::jmax (0, w - 2 * kSideMargin), footerHeight);

    if (w > 2 * kSideMargin)
    {
        g.setColour (Ed::kRule);
        g.fillRect (kSideMargin, h - kHeaderHeight, w - 2 * kSideMargin, 1);
    }

    Ed::drawGlowText (g, "CLICK TO GO BACK", Ed::vgaFont (15.0f), Ed::kDim, footer, juce::Justification::centredLeft, 5, 0.5f);
    Ed::drawGlowText (g, "OVM SYSTEMS", Ed::vgaFont (15.0f), Ed::kDim, footer, juce::Justification::centredRight, 5, 0.5f);

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x2E));

    for (int y = 2; y < h; y += 3)
        g.fillRect (0, y, w, 1);
}
