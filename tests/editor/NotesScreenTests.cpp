// The window's NOTES screen, rendered off screen: after the listen screen a
// click turns to it once phones left notes, newest first, each with its
// position as m:ss.s, its sender and its text wrapped inside the window.

#include "../support/PixelSupport.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "editor/NotesScreen.h"
#include "editor/RetroText.h"
#include "http/notes/NoteBook.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace pixel_support;

namespace
{
constexpr int kW = 380, kH = 220;
const juce::Rectangle<int> kBody (0, 26, kW, kH - 52);

juce::MouseEvent clickOn (juce::Component& c, juce::Point<float> at = { 100.0f, 100.0f })
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, now, at, now, 1, false);
}

/** Notes go to a folder of the test's own. */
struct DataHome
{
    DataHome()
    {
        char pattern[] = "/tmp/vorna-notes-screen-XXXXXX";
        path = ::mkdtemp (pattern);
        ::setenv ("XDG_DATA_HOME", path.c_str(), 1);
    }

    ~DataHome() { std::system (("rm -rf '" + path + "'").c_str()); }

    std::string path;
};

Note note (double seconds, const char* name, const char* text)
{
    Note n;
    n.positionSeconds = seconds;
    n.playing = true;
    n.name = name;
    n.text = juce::String::fromUTF8 (text);
    n.arrived = juce::Time::getCurrentTime();
    return n;
}
} // namespace

TEST (NotesScreen, PositionsReadAsMinutesSecondsAndTenths)
{
    EXPECT_EQ (Note::formatPosition (0.0), "0:00.0");
    EXPECT_EQ (Note::formatPosition (83.46), "1:23.5");
    EXPECT_EQ (Note::formatPosition (59.96), "1:00.0");
    EXPECT_EQ (Note::formatPosition (3725.04), "62:05.0");
}

TEST (NotesScreen, AfterTheListenScreenAClickShowsTheNotesNewestFirstAndAnotherTheStatus)
{
    DataHome home;
    Gui gui;
    VelmarStreamProcessor processor;
    VelmarStreamEditor editor (processor);
    auto& book = processor.getStreamer().getHttpServer().getNotes();
    book.add (note (12.34, "Ann", "first"));
    book.add (note (83.46, "Bo", "the bass booms in the kitchen at the second chorus, and the hats are harsh on the phone"));

    editor.timerCallback();
    editor.mouseUp (clickOn (editor));
    ASSERT_TRUE (editor.isShowingListenScreen());
    editor.mouseUp (clickOn (editor));
    ASSERT_TRUE (editor.isShowingNotesScreen());
    EXPECT_FALSE (editor.isShowingListenScreen());

    const auto rows = editor.getNotesScreen().rows (kBody);
    ASSERT_GE (rows.size(), 6u);
    EXPECT_EQ (rows[0].text, "C:\\VORNA> NOTES");
    EXPECT_EQ (rows[1].text, "1:23.5");
    EXPECT_EQ (rows[1].colour, RetroText::kGreen);
    EXPECT_EQ (rows[2].text, "BO");

    // The long text wraps over rows of its own, each inside the window, and
    // the older note follows it.
    const auto font = RetroText::vgaFont (NotesScreen::fontHeight);
    juce::String joined;
    size_t older = 0;

    for (size_t i = 3; i < rows.size(); ++i)
    {
        EXPECT_TRUE (kBody.contains (rows[i].area)) << rows[i].text;
        EXPECT_LE (font.getStringWidthFloat (rows[i].text), (float) rows[i].area.getWidth() + 0.5f) << rows[i].text;

        if (rows[i].text == "0:12.3")
        {
            older = i;
            break;
        }

        joined << (joined.isEmpty() ? "" : " ") << rows[i].text;
    }

    EXPECT_EQ (joined, "the bass booms in the kitchen at the second chorus, and the hats are harsh on the phone");
    ASSERT_GT (older, 4u) << "the older note comes after the newer one's rows";
    EXPECT_EQ (rows[older + 1].text, "ANN");
    EXPECT_EQ (rows[older + 2].text, "first");

    // Drawn: the position glows green, the name yellow, the text in the text colour.
    const auto shot = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    EXPECT_GT (pixelsOf (shot, RetroText::kGreen, rows[1].area).size(), 20u);
    EXPECT_GT (pixelsOf (shot, RetroText::kYellow, rows[2].area).size(), 10u);
    EXPECT_GT (pixelsOf (shot, RetroText::kText, rows[3].area).size(), 40u);

    // A note that comes while the screen is up shows on the next tick, first.
    book.add (note (200.0, "Cy", "new"));
    editor.timerCallback();
    EXPECT_EQ (editor.getNotesScreen().rows (kBody)[1].text, "3:20.0");

    editor.mouseUp (clickOn (editor));
    EXPECT_FALSE (editor.isShowingNotesScreen());
    EXPECT_FALSE (editor.isShowingListenScreen());
}

TEST (NotesScreen, WithoutNotesTheListenScreensClickGoesBackToTheStatus)
{
    DataHome home;
    Gui gui;
    VelmarStreamProcessor processor;
    VelmarStreamEditor editor (processor);
    editor.mouseUp (clickOn (editor));
    editor.mouseUp (clickOn (editor));
    EXPECT_FALSE (editor.isShowingNotesScreen());
    EXPECT_FALSE (editor.isShowingListenScreen());
}
