// The status screen: which status it shows, and the picture it paints, rendered
// off screen (no display) and held against the fixed layout of the window.

#include "../support/PixelSupport.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <functional>

using namespace pixel_support;
using Ed = VelmarStreamEditor;

//==============================================================================
// Status selection

TEST (StatusSelection, FirstMatchingRowWins)
{
    const juce::String notReady = "CLOSE & REOPEN YOUR DAW IF THIS PERSISTS";
    const juce::String buffering = "THE PHONE NEEDS A MOMENT TO START";
    const juce::String waiting = "OPEN THE VORNA APP ON YOUR PHONE";
    const juce::String one = "1 PHONE CONNECTED, PC SPEAKERS MUTED";

    struct Case
    {
        bool listening;
        int listeners;
        bool playing;
        uint64_t playStartMs, nowMs;
        juce::String text;
        juce::Colour colour;
        juce::String detail;
    };

    const uint64_t t = 1'000'000;

    const Case cases[] = {
        // Not listening trumps everything, phones and playback included.
        { false, 0, false, 0, 0, "NOT READY", RetroText::kRed, notReady },
        { false, 3, true, t, t, "NOT READY", RetroText::kRed, notReady },

        // The buffering window: 0 ... 299 ms after the start of playback, with a phone.
        { true, 1, true, t, t, "BUFFERING...", RetroText::kYellow, buffering },
        { true, 1, true, t, t + 299, "BUFFERING...", RetroText::kYellow, buffering },
        { true, 2, true, t, t + 150, "BUFFERING...", RetroText::kYellow, buffering },
        { true, 1, true, t, t + 300, "ON AIR", RetroText::kGreen, one },
        { true, 1, false, t, t, "ON AIR", RetroText::kGreen, one },

        // A start stamped after now is a huge unsigned difference, never buffering.
        { true, 1, true, t + 1, t, "ON AIR", RetroText::kGreen, one },
        { true, 1, true, t + 250, t, "ON AIR", RetroText::kGreen, one },
        // The 32-bit millisecond counter wrapped since the start: not buffering either.
        { true, 1, true, 0xFFFFFF00u, 0x10u, "ON AIR", RetroText::kGreen, one },

        // Starting playback with nobody listening is just waiting.
        { true, 0, true, t, t, "WAITING FOR PHONE", RetroText::kYellow, waiting },
        { true, 0, false, 0, 0, "WAITING FOR PHONE", RetroText::kYellow, waiting },
        { true, -1, false, 0, 0, "WAITING FOR PHONE", RetroText::kYellow, waiting },

        { true, 2, false, 0, 0, "ON AIR", RetroText::kGreen, "2 PHONES CONNECTED, PC SPEAKERS MUTED" },
        { true, 12, false, 0, 0, "ON AIR", RetroText::kGreen, "12 PHONES CONNECTED, PC SPEAKERS MUTED" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("listening ") + (c.listening ? "1" : "0") + " L " + juce::String (c.listeners)
                      + " playing " + (c.playing ? "1" : "0") + " start " + juce::String ((juce::int64) c.playStartMs)
                      + " now " + juce::String ((juce::int64) c.nowMs));
        const auto s = Ed::chooseStatus (c.listening, c.listeners, c.playing, c.playStartMs, c.nowMs);
        EXPECT_EQ (s.text, c.text);
        EXPECT_EQ (s.colour, c.colour);
        EXPECT_EQ (s.detail, c.detail);
    }
}

//==============================================================================
// The picture

namespace
{
constexpr int kW = 380, kH = 220;

bool isScanRow (int y) { return y >= 2 && (y - 2) % 3 == 0; }

juce::Colour underScanLine (juce::Colour c)
{
    auto image = blank (1, 1);
    juce::Graphics g (image);
    g.fillAll (c);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x2E));
    g.fillRect (0, 0, 1, 1);
    return image.getPixelAt (0, 0);
}

struct Text
{
    juce::String text;
    float height;
    juce::Rectangle<int> area;
    juce::Justification justification;
};

struct StatusScreen : ::testing::Test
{
    Gui gui;
    VelmarStreamProcessor processor;
    std::unique_ptr<Ed> editor;

    void SetUp() override { editor = std::make_unique<Ed> (processor); }
    void TearDown() override { editor.reset(); }

    juce::Image picture() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }

    void tick (int n = 1)
    {
        for (int i = 0; i < n; ++i)
            editor->timerCallback();
    }

    /** The fully covered pixels of some texts of one colour, found where the
        layout puts them: exactly the pixels a plain drawText into the layout's
        rectangles covers (rows under a scan line left out). */
    static void expectTexts (const juce::Image& shot, juce::Colour colour, juce::Rectangle<int> searchRegion,
                             const std::vector<Text>& texts, juce::Colour background = RetroText::kBg)
    {
        PointSet expected;

        for (const auto& t : texts)
        {
            auto ink = plainTextInk (t.text, RetroText::vgaFont (t.height), colour, background, t.area, t.justification, kW, kH);
            expected.insert (ink.begin(), ink.end());
        }

        expected = withoutRows (expected, isScanRow);
        const auto found = withoutRows (pixelsOf (shot, colour, searchRegion), isScanRow);

        ASSERT_GT (expected.size(), 20u) << texts.front().text;
        EXPECT_EQ (found, expected) << texts.front().text << ": found " << describe (found) << ", expected " << describe (expected);
    }

    /** The status word where the layout puts it, followed by a solid block cursor
        or by nothing at all. */
    static void expectStatusLine (const juce::Image& shot, const juce::String& word, juce::Colour colour, bool cursorOn)
    {
        const auto expected = withoutRows (plainTextInk (word, RetroText::vgaFont (34.0f), colour, RetroText::kBg,
                                                         { 18, 74, 344, 40 }, juce::Justification::centredLeft, kW, kH),
                                           isScanRow);
        const auto found = withoutRows (pixelsOf (shot, colour, { 0, 60, kW, 66 }), isScanRow);
        ASSERT_GT (expected.size(), 100u);

        PointSet extra;
        int wordRight = 0;

        for (const auto& p : expected)
        {
            EXPECT_TRUE (found.count (p) == 1) << word << ": ink missing at " << p.first << "," << p.second;
            wordRight = juce::jmax (wordRight, p.first);
        }

        for (const auto& p : found)
            if (expected.count (p) == 0)
                extra.insert (p);

        if (! cursorOn)
        {
            EXPECT_TRUE (extra.empty()) << word << ": unexpected " << describe (extra);
            return;
        }

        ASSERT_FALSE (extra.empty()) << word << ": no cursor";
        int x0 = kW, x1 = 0, y0 = kH, y1 = 0;

        for (const auto& p : extra)
        {
            x0 = juce::jmin (x0, p.first);
            x1 = juce::jmax (x1, p.first);
            y0 = juce::jmin (y0, p.second);
            y1 = juce::jmax (y1, p.second);
        }

        EXPECT_GT (x0, wordRight) << "cursor after the word";
        EXPECT_LE (x0, wordRight + 10);
        EXPECT_GE (x1 - x0 + 1, 10) << "cursor width";
        EXPECT_GE (y1 - y0 + 1, 26) << "cursor height";
        EXPECT_GE (y0, 74);
        EXPECT_LT (y1, 114);

        size_t solid = 0;

        for (int y = y0; y <= y1; ++y)
            if (! isScanRow (y))
                solid += (size_t) (x1 - x0 + 1);

        EXPECT_EQ (extra.size(), solid) << "a solid block: " << describe (extra);
    }

    /** Everything fixed about the screen, and the three lines that vary. */
    static void expectScreen (const juce::Image& shot, const juce::String& statusWord, bool cursorOn,
                              juce::Colour statusColour, const juce::String& detail)
    {
        ASSERT_EQ (shot.getWidth(), kW);
        ASSERT_EQ (shot.getHeight(), kH);

        // Header bar 0-26: kText, with the titles in kBg.
        for (int x : { 0, 150, 190, 250, 379 })
            for (int y : { 0, 1, 24, 25 })
                EXPECT_EQ (shot.getPixelAt (x, y), RetroText::kText) << x << "," << y;

        // Below the bar its glow: the bar's own colour over the background,
        // under the glow's alpha of 0x59 next to the bar, fading row by row and
        // gone past its radius of 10. Each pixel there mixes kText into kBg by
        // one proportion in all three channels; the first rows' proportions
        // were measured once from a known-good picture.
        {
            const auto bg = RetroText::kBg, ink = RetroText::kText;
            auto mixIn = [&] (juce::Colour p, int channel)
            {
                auto of = [channel] (juce::Colour c) { return channel == 0 ? c.getRed() : channel == 1 ? c.getGreen() : c.getBlue(); };
                return (double) (of (p) - of (bg)) / (double) (of (ink) - of (bg));
            };

            const struct { int y; double mix; } measured[] = { { 27, 0.108 }, { 28, 0.082 }, { 30, 0.051 }, { 31, 0.038 } };
            double previous = 0x59 / 255.0;
            int brighter = 0;

            for (int y = 26; y < 45; ++y)
            {
                if (isScanRow (y))
                    continue;

                const auto p = shot.getPixelAt (190, y);
                const double mix = mixIn (p, 0);

                EXPECT_NEAR (mixIn (p, 1), mix, 0.01) << "the glow is grey like the bar, at row " << y;
                EXPECT_NEAR (mixIn (p, 2), mix, 0.01) << "the glow is grey like the bar, at row " << y;
                // A hair below the background is the blend's rounding where the glow ends.
                EXPECT_GE (mix, -0.01) << "row " << y;
                EXPECT_LE (mix, previous + 0.005) << "the glow fades away from the bar, at row " << y;

                if (y > 26 + 10)
                    EXPECT_EQ (p, bg) << "no glow beyond its radius, at row " << y;

                for (const auto& m : measured)
                    if (m.y == y)
                        EXPECT_NEAR (mix, m.mix, 0.01) << "row " << y;

                previous = std::max (mix, 0.0);
                brighter += p != bg ? 1 : 0;
            }

            EXPECT_GE (brighter, 5);
        }
        expectTexts (shot, RetroText::kBg, { 0, 0, kW, 26 },
                     { { "VORNA.EXE", 18.0f, { 8, 0, 364, 26 }, juce::Justification::centredLeft },
                       { "v1.0", 18.0f, { 8, 0, 364, 26 }, juce::Justification::centredRight } },
                     RetroText::kText);

        // Prompt 38-58, status 74-114, detail 122-142, footer 194-220.
        expectTexts (shot, RetroText::kDim, { 10, 30, 360, 36 },
                     { { "C:\\VORNA> STATUS", 16.0f, { 18, 38, 344, 20 }, juce::Justification::centredLeft } });
        expectStatusLine (shot, statusWord, statusColour, cursorOn);

        if (detail.isNotEmpty())
            expectTexts (shot, RetroText::kDim, { 10, 114, 360, 36 },
                         { { detail, 16.0f, { 18, 122, 344, 20 }, juce::Justification::centredLeft } });
        else
            EXPECT_TRUE (pixelsOf (shot, RetroText::kDim, { 0, 114, kW, 36 }).empty());

        expectTexts (shot, RetroText::kDim, { 10, 186, 360, 34 },
                     { { "PORT 3000", 15.0f, { 18, 194, 344, 26 }, juce::Justification::centredLeft },
                       { "OVM SYSTEMS", 15.0f, { 18, 194, 344, 26 }, juce::Justification::centredRight } });

        // Background, and the footer rule at y 194 from x 18 to x 362 (under a scan line).
        EXPECT_EQ (shot.getPixelAt (200, 171), RetroText::kBg);
        EXPECT_EQ (shot.getPixelAt (5, 100), RetroText::kBg);
        EXPECT_EQ (shot.getPixelAt (200, 193), RetroText::kBg);
        EXPECT_EQ (shot.getPixelAt (200, 195), RetroText::kBg);

        for (int x : { 18, 100, 200, 361 })
            EXPECT_EQ (shot.getPixelAt (x, 194), underScanLine (RetroText::kRule)) << x;

        for (int x : { 0, 17, 362, 379 })
            EXPECT_EQ (shot.getPixelAt (x, 194), underScanLine (RetroText::kBg)) << x;

        // Scan lines at y 2, 5, 8, ...: 73 rows, each darker than the rows either side.
        int scanRows = 0;

        for (int y = 0; y < kH; ++y)
        {
            const int here = shot.getPixelAt (379, y).getGreen();
            const int above = y > 0 ? shot.getPixelAt (379, y - 1).getGreen() : 256;
            const int below = y + 1 < kH ? shot.getPixelAt (379, y + 1).getGreen() : 256;
            const bool darker = here < above && here < below;

            EXPECT_EQ (darker, isScanRow (y)) << "row " << y;
            scanRows += darker ? 1 : 0;
        }

        EXPECT_EQ (scanRows, 73);
        EXPECT_EQ (shot.getPixelAt (200, 2), underScanLine (RetroText::kText));
        EXPECT_EQ (shot.getPixelAt (200, 170), underScanLine (RetroText::kBg));
        EXPECT_EQ (shot.getPixelAt (200, 218), underScanLine (RetroText::kBg));
    }
};
} // namespace

TEST_F (StatusScreen, IsAFixedSizeWindow)
{
    EXPECT_EQ (editor->getWidth(), 380);
    EXPECT_EQ (editor->getHeight(), 220);
    EXPECT_FALSE (editor->isResizable());
}

TEST_F (StatusScreen, ShowsStartingUntilTheFirstTickThenNotReady)
{
    EXPECT_EQ (editor->getTickCount(), 0);
    expectScreen (picture(), "STARTING...", true, RetroText::kText, {});

    tick();
    EXPECT_EQ (editor->getStatusText(), "NOT READY");
    expectScreen (picture(), "NOT READY", true, RetroText::kRed, "CLOSE & REOPEN YOUR DAW IF THIS PERSISTS");
}

namespace
{
struct ScreenCase
{
    const char* name;
    std::function<void (VelmarStreamProcessor&)> set;
    juce::String text;
    juce::Colour colour;
    juce::String detail;
};

uint64_t nowMs() { return juce::Time::getMillisecondCounter(); }

const ScreenCase screenCases[] = {
    { "not listening", [] (auto& p) { TestSeams::setMp3ListenerCount (p.getStreamer().getMp3Listeners(), 2); },
      "NOT READY", RetroText::kRed, "CLOSE & REOPEN YOUR DAW IF THIS PERSISTS" },
    { "playback just started with a phone",
      [] (auto& p) { TestSeams::setListening (p.getStreamer(), true); TestSeams::setMp3ListenerCount (p.getStreamer().getMp3Listeners(), 1); TestSeams::wasPlaying (p) = true; TestSeams::playStartMs (p) = nowMs(); },
      "BUFFERING...", RetroText::kYellow, "THE PHONE NEEDS A MOMENT TO START" },
    { "one phone, playing for a while",
      [] (auto& p) { TestSeams::setListening (p.getStreamer(), true); TestSeams::setMp3ListenerCount (p.getStreamer().getMp3Listeners(), 1); TestSeams::wasPlaying (p) = true; TestSeams::playStartMs (p) = nowMs() - 1000; },
      "ON AIR", RetroText::kGreen, "1 PHONE CONNECTED, PC SPEAKERS MUTED" },
    { "one phone, start stamped in the future",
      [] (auto& p) { TestSeams::setListening (p.getStreamer(), true); TestSeams::setMp3ListenerCount (p.getStreamer().getMp3Listeners(), 1); TestSeams::wasPlaying (p) = true; TestSeams::playStartMs (p) = nowMs() + 60000; },
      "ON AIR", RetroText::kGreen, "1 PHONE CONNECTED, PC SPEAKERS MUTED" },
    { "twelve phones", [] (auto& p) { TestSeams::setListening (p.getStreamer(), true); TestSeams::setMp3ListenerCount (p.getStreamer().getMp3Listeners(), 12); },
      "ON AIR", RetroText::kGreen, "12 PHONES CONNECTED, PC SPEAKERS MUTED" },
    { "nobody listening, playback just started",
      [] (auto& p) { TestSeams::setListening (p.getStreamer(), true); TestSeams::wasPlaying (p) = true; TestSeams::playStartMs (p) = nowMs(); },
      "WAITING FOR PHONE", RetroText::kYellow, "OPEN THE VORNA APP ON YOUR PHONE" },
};
} // namespace

TEST_F (StatusScreen, PaintsEachRowOfTheStatusTable)
{
    for (const auto& c : screenCases)
    {
        SCOPED_TRACE (c.name);
        VelmarStreamProcessor p;
        Ed e (p);
        c.set (p);
        e.timerCallback();

        EXPECT_EQ (e.getStatusText(), c.text);
        EXPECT_EQ (e.getStatusColour(), c.colour);
        EXPECT_EQ (e.getDetailText(), c.detail);
        expectScreen (e.createComponentSnapshot (e.getLocalBounds(), true, 1.0f), c.text, true, c.colour, c.detail);

        // Two ticks later the cursor is off, and nothing else changes.
        e.timerCallback();
        e.timerCallback();
        ASSERT_EQ (e.getStatusText(), c.text);
        expectScreen (e.createComponentSnapshot (e.getLocalBounds(), true, 1.0f), c.text, false, c.colour, c.detail);
    }
}

TEST_F (StatusScreen, LeavesBufferingOnTheNextTickOutsideTheWindow)
{
    TestSeams::setListening (processor.getStreamer(), true);
    TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 1);
    TestSeams::wasPlaying (processor) = true;
    TestSeams::playStartMs (processor) = nowMs();
    tick();
    EXPECT_EQ (editor->getStatusText(), "BUFFERING...");

    TestSeams::playStartMs (processor) = nowMs() - 300;
    tick();
    EXPECT_EQ (editor->getStatusText(), "ON AIR");
    EXPECT_EQ (editor->getDetailText(), "1 PHONE CONNECTED, PC SPEAKERS MUTED");
}

TEST_F (StatusScreen, CursorBlinksEveryTwoTicks)
{
    TestSeams::setListening (processor.getStreamer(), true);
    TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 1);

    // Before the first tick the status is STARTING...; afterwards ON AIR.
    for (int t = 0; t <= 9; ++t)
    {
        SCOPED_TRACE ("tick " + juce::String (t));
        ASSERT_EQ (editor->getTickCount(), t);
        const bool on = t == 0 || t == 1 || t == 4 || t == 5 || t == 8 || t == 9;
        const juce::String word = t == 0 ? "STARTING..." : "ON AIR";
        const auto colour = t == 0 ? RetroText::kText : RetroText::kGreen;
        expectStatusLine (picture(), word, colour, on);
        tick();
    }
}

TEST_F (StatusScreen, SurvivesASmallWindow)
{
    // A host that forces a tiny window: rows shrink, nothing goes negative.
    TestSeams::setListening (processor.getStreamer(), true);
    tick();

    for (auto [w, h] : { std::pair { 30, 20 }, std::pair { 40, 60 }, std::pair { 1, 1 } })
    {
        SCOPED_TRACE (juce::String (w) + "x" + juce::String (h));
        editor->setSize (w, h);
        auto shot = blank (w, h);

        {
            juce::Graphics g (shot);
            editor->paintEntireComponent (g, true);
        }

        // The header bar fills the top min(H, 26) rows, scan line rows aside.
        for (int y = 0; y < juce::jmin (h, 26); ++y)
            if (! isScanRow (y))
                EXPECT_EQ (shot.getPixelAt (w - 1, y), RetroText::kText) << y;
    }
}
