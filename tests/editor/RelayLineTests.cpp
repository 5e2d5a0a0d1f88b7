// The relay's line on the window's listen screen: a click shows it under the
// page's address, its state picks its colour, and a long error wraps over the
// rows left above the footer instead of running off the screen.

#include "../support/PixelSupport.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "editor/ListenScreen.h"
#include "editor/RelayLine.h"

#include <gtest/gtest.h>

using namespace pixel_support;
using Ed = VelmarStreamEditor;

namespace
{
constexpr int kW = 380, kH = 220;
// The body covers rows 26 to 193: 26 rows at the top are left to the header and 26 at the bottom
// to the footer. getBottom() is 194, the footer's first row.
const juce::Rectangle<int> kBody (0, 26, kW, kH - 52);

// A single click without movement: the press and the release share one point and one time, no
// modifier or button is set, and the component is both the target and the origin of the event.
juce::MouseEvent clickOn (juce::Component& c)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> at (100.0f, 100.0f);
    return { juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
             &c, &c, now, at, now, 1, false };
}

// The screen is painted alone on a plain kBg picture, without the editor around it. The picture is
// larger than the body, so paint that spills into the footer can be found there.
juce::Image render (const ListenScreen& screen)
{
    auto image = blank (kW, kH);
    juce::Graphics g (image);
    g.fillAll (RetroText::kBg);
    screen.paint (g, kBody);
    return image;
}

/** The rows of the text column that hold ink of a colour, as [top, bottom) bands. */
std::vector<std::pair<int, int>> inkBands (const juce::Image& image, juce::Colour colour, int left)
{
    // Bands are half open: ink on rows 50 to 59 gives { 50, 60 }. A line of text stays one band as
    // long as none of its rows is without ink.
    std::vector<std::pair<int, int>> bands;
    bool inBand = false;

    for (int y = kBody.getY(); y < kBody.getBottom(); ++y)
    {
        // One pixel of the colour anywhere from left to the right edge makes the row count as ink.
        const bool ink = ! pixelsOf (image, colour, { left, y, kW - left, 1 }).empty();

        if (ink && ! inBand)
            bands.push_back ({ y, y + 1 });
        else if (ink)
            bands.back().second = y + 1;

        // A row without ink clears the flag, so the next row with ink opens a new band instead of
        // stretching the last one.
        inBand = ink;
    }

    return bands;
}

// Goes through the real parser and relay, so the tests see the wording a user would. The relay is
// local and gone on return; what remains is the RelayStatus built from it.
RelayStatus statusOf (const std::string& configText)
{
    IcecastRelay relay;
    relay.start (RelayConfig::parse (configText.data(), configText.size()), 48000, 2, 320);
    return RelayLine::from (relay.getStatus());
}
} // namespace

TEST (RelayLine, AClickShowsTheRelayLineUnderTheAddress)
{
    Gui gui;
    VelmarStreamProcessor processor;
    Ed editor (processor);
    editor.timerCallback();

    EXPECT_TRUE (editor.getListenScreen().lines().back().text != "RELAY OFF") << "nothing read before the click";

    // No tick runs between the click and the check, so the click itself has to bring the relay's
    // line onto the screen. The second click below takes the screen away again.
    editor.mouseUp (clickOn (editor));
    ASSERT_TRUE (editor.isShowingListenScreen());
    const auto lines = editor.getListenScreen().lines();
    EXPECT_EQ (lines.back().text, "RELAY OFF");
    EXPECT_EQ (lines.back().colour, RetroText::kDim);

    editor.mouseUp (clickOn (editor));
    EXPECT_FALSE (editor.isShowingListenScreen());
}

TEST (RelayLine, AConfigErrorShowsInRedOverTwoRowsBelowTheUrl)
{
    Gui gui;
    ListenScreen screen;
    screen.setAddress ("10.1.2.3", 3000);
    // Port 70000 is above 65535, so the relay reports a config error. The line is compared whole,
    // which also proves that nothing of the password gets into it.
    screen.setRelay (statusOf ("url = icecast://127.0.0.1:70000/a.mp3\npassword = hidden-value\n"));

    const auto lines = screen.lines();
    EXPECT_EQ (lines.back().text, "RELAY CONFIG ERROR: URL PORT IS OUT OF RANGE (1-65535)");
    EXPECT_EQ (lines.back().colour, RetroText::kRed);

    const auto image = render (screen);
    // The search starts right of the code's picture, so its pixels can't be taken for text.
    const int left = screen.codeBounds (kBody).getRight() + 1;
    const auto url = inkBands (image, RetroText::kText, left);
    const auto red = inkBands (image, RetroText::kRed, left);

    // Asserted, not expected: the checks below index into both lists.
    ASSERT_EQ (url.size(), 1u) << "the URL on one row";
    ASSERT_EQ (red.size(), 2u) << "the error wraps onto a second row";
    // The end of a band is exclusive, so greater than leaves at least one empty row between the
    // URL and the error.
    EXPECT_GT (red[0].first, url[0].second);
    EXPECT_LE (red[1].second, kBody.getBottom());
    EXPECT_TRUE (pixelsOf (image, RetroText::kRed, { 0, kBody.getBottom(), kW, kH - kBody.getBottom() }).empty())
        << "nothing red in the footer";
}

TEST (RelayLine, AReadableFileWarnsInYellowWhenThereIsRoom)
{
    Gui gui;
    // The state keeps its default, and the warning comes after the relay's own line.
    IcecastRelay::Status status;
    status.warning = "relay.conf is readable by others";

    ListenScreen screen;
    screen.setAddress ("10.1.2.3", 3000);
    screen.setRelay (RelayLine::from (status));

    EXPECT_EQ (screen.lines().back().text, "WARNING: RELAY.CONF IS READABLE BY OTHERS");
    EXPECT_EQ (screen.lines().back().colour, RetroText::kYellow);
    const int left = screen.codeBounds (kBody).getRight() + 1;
    EXPECT_FALSE (inkBands (render (screen), RetroText::kYellow, left).empty());
}

TEST (RelayLine, EachStateHasItsColourAndItsOwnLine)
{
    using S = IcecastRelay::State;
    const struct { S state; juce::Colour colour; } cases[] = {
        { S::onAir, RetroText::kGreen },        { S::retrying, RetroText::kYellow },  { S::connecting, RetroText::kYellow },
        { S::loginRefused, RetroText::kRed },   { S::configError, RetroText::kRed },  { S::off, RetroText::kDim },
    };

    for (const auto& c : cases)
    {
        // Reason and warning are filled in for all states, so a colour taken from the warning
        // instead of the state would fail the green, red and dim cases.
        IcecastRelay::Status status;
        status.state = c.state;
        status.target = "10.77.0.1/live.mp3";
        status.reason = "no answer";
        status.warning = "relay.conf is readable by others";

        const auto shown = RelayLine::from (status);
        EXPECT_EQ (ListenScreen::colourFor (shown.standing), c.colour) << IcecastRelay::Status::stateName (c.state);
        EXPECT_EQ (shown.line, status.describe());
        // The warning is handed on unchanged; the capitals and the "WARNING: " in front are added
        // by the listen screen.
        EXPECT_EQ (shown.warning, status.warning);
    }
}

TEST (RelayLine, WrapKeepsEveryRowInsideItsWidth)
{
    Gui gui;
    const auto font = RetroText::vgaFont (14.0f);
    const float advance = font.getStringWidthFloat ("M");

    // At 20 characters "RELAY RETRYING (NO" takes 18 and " ANSWER" would make 25, so the row
    // breaks at the space. With two rows allowed, the second ends in "..." for the text left over.
    // A word longer than the row is cut: 12 letters at 5 give 5, 5 and 2. No rows allowed, or no
    // text, gives an empty list.
    const struct { const char* text; int chars; int maxRows; juce::StringArray rows; } cases[] = {
        { "RELAY OFF", 40, 2, { "RELAY OFF" } },
        { "RELAY RETRYING (NO ANSWER FROM THE SERVER)", 20, 3, { "RELAY RETRYING (NO", "ANSWER FROM THE", "SERVER)" } },
        { "RELAY RETRYING (NO ANSWER FROM THE SERVER)", 20, 2, { "RELAY RETRYING (NO", "ANSWER FROM THE..." } },
        { "ABCDEFGHIJKL", 5, 3, { "ABCDE", "FGHIJ", "KL" } },
        { "RELAY OFF", 40, 0, {} },
        { "", 10, 2, {} },
    };

    for (const auto& c : cases)
    {
        // VT323 is monospaced: this width holds n characters and not n + 1.
        const int width = (int) (c.chars * advance + 0.5f);
        const auto rows = ListenScreen::wrap (c.text, font, width, c.maxRows);
        EXPECT_EQ (rows, c.rows) << c.text << " in " << c.chars << " characters";

        // Measured again with the font, so the limit holds in pixels, the ellipsis included.
        for (const auto& row : rows)
            EXPECT_LE (font.getStringWidthFloat (row), (float) width) << row;
    }
}

TEST (RelayLine, TheWhipLineFollowsTheRelayLineInTheColourOfItsState)
{
    Gui gui;
    using S = WhipStatus::State;
    const struct { S state; const char* line; juce::Colour colour; } cases[] = {
        { S::onAir, "WHIP ON AIR sfu.example:8443", RetroText::kGreen },
        { S::connecting, "WHIP CONNECTING sfu.example:8443", RetroText::kYellow },
        { S::retrying, "WHIP RETRY IN 4 S: TOKEN REFUSED (401)", RetroText::kYellow },
        { S::failed, "WHIP CONFIG ERROR: TOKEN REFUSED (401)", RetroText::kRed },
    };

    for (const auto& c : cases)
    {
        // All fields are set in all cases, but the line picks by state: the target when on air or
        // connecting, the reason when retrying or failed, the seconds when retrying. The reason is
        // put in capitals, the target keeps its case.
        WhipStatus whip;
        whip.state = c.state;
        whip.target = "sfu.example:8443";
        whip.reason = "token refused (401)";
        whip.retryInSeconds = 4;

        ListenScreen screen;
        screen.setAddress ("10.1.2.3", 3000);
        screen.setRelay (RelayLine::from (IcecastRelay::Status(), whip));
        const auto lines = screen.lines();
        // Without two lines, size() - 2 would wrap around to a huge index.
        ASSERT_GE (lines.size(), 2u);
        EXPECT_EQ (lines[lines.size() - 2].text, "RELAY OFF");
        EXPECT_EQ (lines.back().text, c.line);
        EXPECT_EQ (lines.back().colour, c.colour) << c.line;
        const int left = screen.codeBounds (kBody).getRight() + 1;
        EXPECT_FALSE (inkBands (render (screen), c.colour, left).empty()) << c.line << ": drawn";
    }

    // No WHIP asked for: no line for it at all.
    ListenScreen screen;
    screen.setAddress ("10.1.2.3", 3000);
    screen.setRelay (RelayLine::from (IcecastRelay::Status(), WhipStatus()));
    EXPECT_EQ (screen.lines().back().text, "RELAY OFF");
}
