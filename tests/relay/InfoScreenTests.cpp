// The window's second screen: a click on the status screen shows it with the
// relay's line, another click brings the status screen back exactly as it was.

#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "relay/InfoScreen.h"

#include <gtest/gtest.h>

namespace
{
// Builds a finished single click by hand, so a test can call mouseUp directly without a message
// loop. The empty modifiers mean no button is held at release, the last two arguments say one
// click without a drag, and the event keeps a pointer to c, which must outlive it.
juce::MouseEvent clickOn (juce::Component& c)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> centre (c.getWidth() / 2.0f, c.getHeight() / 2.0f);
    return { juce::Desktop::getInstance().getMainMouseSource(), centre, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
             &c, &c, now, centre, now, 1, false };
}

// Equality is exact, with no tolerance for a shade of difference. The bounds are compared first
// because the loops run over a's size and read b at the same coordinates.
bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;

    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;

    return true;
}

// Counts pixels whose ARGB value matches exactly, so the blended edge pixels of smoothed text are
// not counted. The region's right and bottom are exclusive.
int pixelsOf (const juce::Image& image, juce::Colour colour, juce::Rectangle<int> region)
{
    int n = 0;

    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            n += image.getPixelAt (x, y).getARGB() == colour.getARGB() ? 1 : 0;

    return n;
}

// The scale of 1.0 gives one image pixel per component unit, so the regions used in the tests can
// be given in component coordinates.
juce::Image snapshot (juce::Component& c)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
}
} // namespace

TEST (InfoScreen, AClickTogglesBetweenTheStatusScreenAndTheRelayLine)
{
    // JUCE must be initialised before any component exists. Declared first, this object is
    // destroyed last, after the editor and the processor.
    juce::ScopedJuceInitialiser_GUI gui;
    VelmarStreamProcessor processor;
    VelmarStreamEditor editor (processor);

    const auto statusScreen = snapshot (editor);
    // The test relies on the info screen being the editor's first child. Any other component there
    // makes the cast null, and the assertion ends the test before info is used.
    auto* info = dynamic_cast<InfoScreen*> (editor.getChildComponent (0));
    ASSERT_NE (info, nullptr);
    EXPECT_FALSE (info->isVisible());

    editor.mouseUp (clickOn (editor));
    ASSERT_TRUE (info->isVisible());
    // The info screen covers the whole editor, which is why the second click below is given to it
    // and not to the editor.
    EXPECT_EQ (info->getBounds(), editor.getLocalBounds());
    EXPECT_EQ (info->getRelayLine(), "RELAY OFF");

    const auto second = snapshot (editor);
    EXPECT_FALSE (samePixels (statusScreen, second));
    // The relay line's ink, below the header.
    EXPECT_GT (pixelsOf (second, VelmarStreamEditor::kText, { 18, 60, 344, 30 }), 20);

    info->mouseUp (clickOn (*info));
    EXPECT_FALSE (info->isVisible());
    EXPECT_TRUE (samePixels (statusScreen, snapshot (editor)));
}

TEST (InfoScreen, AConfigErrorShowsInRedAndWraps)
{
    juce::ScopedJuceInitialiser_GUI gui;
    IcecastRelay relay;
    const std::string text = "url = icecast://127.0.0.1:8000/a.mp3\npasword = hidden-value\n";
    relay.start (RelayConfig::parse (text.data(), text.size()), 48000, 2, 320);

    InfoScreen screen (relay);
    screen.setBounds (0, 0, 380, 220);
    screen.setVisible (true);

    EXPECT_EQ (screen.getRelayLine(), "RELAY CONFIG ERROR: UNKNOWN KEY 'PASWORD' ON LINE 2");
    EXPECT_EQ (screen.getRelayColour(), VelmarStreamEditor::kRed);

    const auto shot = snapshot (screen);
    // Two lines of red: the error is longer than one line of the screen.
    EXPECT_GT (pixelsOf (shot, VelmarStreamEditor::kRed, { 18, 60, 344, 22 }), 20);
    // This region starts at y = 82, where the one above ends (60 + 22), so red ink in both means
    // that the text reached a second line.
    EXPECT_GT (pixelsOf (shot, VelmarStreamEditor::kRed, { 18, 82, 344, 22 }), 20);
}

TEST (InfoScreen, ColoursAndWrapping)
{
    using S = IcecastRelay::State;
    EXPECT_EQ (InfoScreen::colourFor (S::onAir), VelmarStreamEditor::kGreen);
    EXPECT_EQ (InfoScreen::colourFor (S::retrying), VelmarStreamEditor::kYellow);
    EXPECT_EQ (InfoScreen::colourFor (S::connecting), VelmarStreamEditor::kYellow);
    EXPECT_EQ (InfoScreen::colourFor (S::loginRefused), VelmarStreamEditor::kRed);
    EXPECT_EQ (InfoScreen::colourFor (S::configError), VelmarStreamEditor::kRed);
    EXPECT_EQ (InfoScreen::colourFor (S::off), VelmarStreamEditor::kText);

    // Breaks fall between words: at 20 characters "RELAY RETRYING (NO" takes 18, and " ANSWER"
    // would make it 25. A word longer than the width is cut, 12 letters at 5 giving 5, 5 and 2,
    // and an empty text gives no lines at all, not one blank line.
    const struct { const char* text; int width; juce::StringArray lines; } cases[] = {
        { "RELAY OFF", 40, { "RELAY OFF" } },
        { "RELAY RETRYING (NO ANSWER FROM THE SERVER)", 20, { "RELAY RETRYING (NO", "ANSWER FROM THE", "SERVER)" } },
        { "ABCDEFGHIJKL", 5, { "ABCDE", "FGHIJ", "KL" } },
        { "", 10, {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (InfoScreen::wrap (c.text, c.width), c.lines) << c.text;
}
