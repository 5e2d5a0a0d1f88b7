#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "editor/ListenScreen.h"
#include "editor/NotesScreen.h"
#include "editor/RetroText.h"
#include "net/LanAddress.h"

#include <cstdint>

class VelmarStreamProcessor;

/** The plug-in window: a fixed-size, text-mode status screen. Four times a
    second it polls the streamer's counters and redraws itself. A click turns it
    to the listen screen (a QR code of the player page for a phone), then, once
    phones have left notes, to the NOTES screen, and back to the status;
    on a computer with several addresses, a click on the code or the URL turns
    to the next address instead. */
class VelmarStreamEditor : public juce::AudioProcessorEditor,
                           private juce::Timer
{
public:
    explicit VelmarStreamEditor (VelmarStreamProcessor&);
    ~VelmarStreamEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseUp (const juce::MouseEvent&) override;

    /** One tick: chooses the status and repaints. The 250 ms timer calls it; tests
        call it directly to step through ticks without waiting for the clock. */
    void timerCallback() override;

    const juce::String& getStatusText() const noexcept    { return statusText; }
    const juce::String& getDetailText() const noexcept    { return detailText; }
    juce::Colour getStatusColour() const noexcept         { return statusColour; }
    int getTickCount() const noexcept                     { return tickCount; }

    /** Turns to the next screen, as a click does: status, listen, NOTES (only
        while there are notes), status. */
    void toggleScreen();
    bool isShowingListenScreen() const noexcept           { return showingListen; }
    bool isShowingNotesScreen() const noexcept            { return showingNotes; }
    const NotesScreen& getNotesScreen() const noexcept    { return notesScreen; }

    /** The listen screen's footer switches, as their clicks do. */
    void setPrivate (bool on);
    void newKey();

    /** The footer's text area, where the listen screen's switches are. */
    juce::Rectangle<int> footerText() const;
    const ListenScreen& getListenScreen() const noexcept  { return listenScreen; }

    /** What the screen says about the service. */
    struct Status
    {
        juce::String text;
        juce::Colour colour;
        juce::String detail;
    };

    /** Picks the status from one reading of the polled values. nowMs is only
        consulted while playing; the difference to playStartMs is unsigned, so a
        start stamped after nowMs never counts as buffering. */
    static Status chooseStatus (bool listening, int listeners, bool wasPlaying,
                                uint64_t playStartMs, uint64_t nowMs);

private:
    void paintHeader (juce::Graphics&, int w, int h) const;
    void paintStatus (juce::Graphics&, int w, int h) const;
    void paintFooter (juce::Graphics&, int w, int h) const;
    void refreshListenScreen();
    void refreshNotesScreen();
    juce::Rectangle<int> bodyBounds() const;

    VelmarStreamProcessor& processorRef;
    juce::StringArray (*findAddresses)() = &LanAddress::findAll; // tests give addresses of their own
    ListenScreen listenScreen;
    bool showingListen = false;
    NotesScreen notesScreen;
    bool showingNotes = false;
    juce::String statusText { "STARTING..." };
    juce::String detailText;
    juce::Colour statusColour { RetroText::kText };
    int tickCount = 0;

    friend struct TestSeams;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmarStreamEditor)
};
