#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "editor/RelayLine.h"
#include "http/notes/Note.h"
#include "net/LanAddress.h"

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
} // namespace

//==============================================================================
VelmarStreamEditor::Status VelmarStreamEditor::chooseStatus (bool listening, int listeners, bool wasPlaying,
                                                             uint64_t playStartMs, uint64_t nowMs)
{
    if (! listening)
        return { "NOT READY", RetroText::kRed, "CLOSE & REOPEN YOUR DAW IF THIS PERSISTS" };

    if (wasPlaying && listeners > 0 && nowMs - playStartMs <= kBufferingWindowMs)
        return { "BUFFERING...", RetroText::kYellow, "THE PHONE NEEDS A MOMENT TO START" };

    if (listeners == 1)
        return { "ON AIR", RetroText::kGreen, "1 PHONE CONNECTED, PC SPEAKERS MUTED" };

    if (listeners > 1)
        return { "ON AIR", RetroText::kGreen, juce::String (listeners) + " PHONES CONNECTED, PC SPEAKERS MUTED" };

    return { "WAITING FOR PHONE", RetroText::kYellow, "OPEN THE VORNA APP ON YOUR PHONE" };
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

    if (showingNotes)
        refreshNotesScreen();

    repaint();
}

void VelmarStreamEditor::refreshNotesScreen()
{
    std::vector<NotesScreen::Note> shown;

    for (const auto& note : processorRef.getStreamer().getHttpServer().getNotes().newestFirst (NotesScreen::notesShown))
        shown.push_back ({ Note::formatPosition (note.positionSeconds), note.name, note.text });

    notesScreen.setNotes (std::move (shown));
}

void VelmarStreamEditor::refreshListenScreen()
{
    auto& streamer = processorRef.getStreamer();
    const auto& privacy = streamer.getPrivateListening();
    const auto problem = privacy.getProblem();
    listenScreen.setPrivate (privacy.isPrivate(), privacy.keyForCode(), streamer.getListenerCount(),
                             problem.isNotEmpty() ? problem : privacy.getWarning());
    listenScreen.setAddresses (findAddresses(), AudioStreamer::httpPort);
    listenScreen.setRelay (RelayLine::from (streamer.getRelay().getStatus(), streamer.getWhip().getStatus()));
    listenScreen.setServiceProblem (streamer.getServiceState().getReason());
}

void VelmarStreamEditor::toggleScreen()
{
    if (showingListen)
    {
        // Without notes there is no NOTES screen: the click goes back, as it
        // always did.
        showingListen = false;
        showingNotes = processorRef.getStreamer().getHttpServer().getNotes().latest() > 0;

        if (showingNotes)
            refreshNotesScreen();
    }
    else if (showingNotes)
    {
        showingNotes = false;
    }
    else
    {
        showingListen = true;
        refreshListenScreen();
        listenScreen.showFirst();
    }

    repaint();
}

juce::Rectangle<int> VelmarStreamEditor::footerText() const
{
    const int footerHeight = juce::jmin (getHeight(), kHeaderHeight);
    return { kSideMargin, getHeight() - footerHeight, juce::jmax (0, getWidth() - 2 * kSideMargin), footerHeight };
}

void VelmarStreamEditor::setPrivate (bool on)
{
    processorRef.getStreamer().getPrivateListening().setPrivate (on);
    refreshListenScreen();
    repaint();
}

void VelmarStreamEditor::newKey()
{
    processorRef.getStreamer().getPrivateListening().newKey();
    refreshListenScreen();
    repaint();
}

void VelmarStreamEditor::mouseUp (const juce::MouseEvent& e)
{
    if (! e.mouseWasClicked())
        return;

    const auto at = e.getPosition();

    if (showingListen && ListenScreen::privateSwitchArea (footerText()).contains (at))
        setPrivate (! listenScreen.isPrivate());
    else if (showingListen && listenScreen.newKeyArea (footerText()).contains (at))
        newKey();
    else if (showingListen && listenScreen.cycleArea (bodyBounds()).containsPoint (at))
    {
        listenScreen.showNext();
        repaint();
    }
    else
        toggleScreen();
}

juce::Rectangle<int> VelmarStreamEditor::bodyBounds() const
{
    // Between the header bar and the footer.
    return { 0, kHeaderHeight, getWidth(), juce::jmax (0, getHeight() - 2 * kHeaderHeight) };
}

void VelmarStreamEditor::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    g.fillAll (RetroText::kBg);
    paintHeader (g, w, h);

    const auto body = bodyBounds();

    if (showingListen)
        listenScreen.paint (g, body);
    else if (showingNotes)
        notesScreen.paint (g, body);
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
    juce::DropShadow (RetroText::kText.withAlpha ((juce::uint8) 0x59), 10, {}).drawForRectangle (g, header);
    g.setColour (RetroText::kText);
    g.fillRect (header);

    const juce::Rectangle<int> headerText (8, 0, juce::jmax (0, w - 16), header.getHeight());
    g.setColour (RetroText::kBg);
    g.setFont (RetroText::vgaFont (18.0f));
    g.drawText ("VORNA.EXE", headerText, juce::Justification::centredLeft, true);
    g.drawText ("v1.0", headerText, juce::Justification::centredRight, true);
}

void VelmarStreamEditor::paintStatus (juce::Graphics& g, int w, int h) const
{
    juce::Rectangle<int> content (kSideMargin, kHeaderHeight + 12, juce::jmax (0, w - 2 * kSideMargin), juce::jmax (0, h - 50));

    RetroText::drawGlowText (g, "C:\\VORNA> STATUS", RetroText::vgaFont (16.0f), RetroText::kDim, content.removeFromTop (20),
                  juce::Justification::centredLeft, 5, 0.5f);
    content.removeFromTop (16);

    const auto statusRow = content.removeFromTop (40);
    const auto statusFont = RetroText::vgaFont (34.0f);
    const auto cursorText = juce::String::charToString (kBlockCursor);
    const bool cursorOn = (tickCount / 2) % 2 == 0;

    if (! cursorOn)
    {
        RetroText::drawGlowText (g, statusText, statusFont, statusColour, statusRow, juce::Justification::centredLeft, 10, 0.6f);
    }
    else if (drawsCharacter (statusFont, kBlockCursor))
    {
        RetroText::drawGlowText (g, statusText + cursorText, statusFont, statusColour, statusRow, juce::Justification::centredLeft, 10, 0.6f);
    }
    else
    {
        // VT323 has no full block: take the cursor from the monospaced font, right
        // after the word, as font fallback would, and let both share one glow.
        RetroText::drawGlowing (g, statusColour, statusRow, 10, 0.6f, [&] (juce::Graphics& ig, juce::Rectangle<int> inner)
        {
            ig.setFont (statusFont);
            ig.drawText (statusText, inner, juce::Justification::centredLeft, true);
            const int advance = juce::roundToInt (statusFont.getStringWidthFloat (statusText));
            ig.setFont (RetroText::fontFrom (nullptr, 34.0f));
            ig.drawText (cursorText, inner.withTrimmedLeft (advance), juce::Justification::centredLeft, true);
        });
    }

    content.removeFromTop (8);

    RetroText::drawGlowText (g, detailText, RetroText::vgaFont (16.0f), RetroText::kDim, content.removeFromTop (20),
                  juce::Justification::centredLeft, 5, 0.5f);
}

void VelmarStreamEditor::paintFooter (juce::Graphics& g, int w, int h) const
{
    const int footerHeight = juce::jmin (h, kHeaderHeight);
    const juce::Rectangle<int> footer (kSideMargin, h - footerHeight, juce::jmax (0, w - 2 * kSideMargin), footerHeight);

    if (w > 2 * kSideMargin)
    {
        g.setColour (RetroText::kRule);
        g.fillRect (kSideMargin, h - kHeaderHeight, w - 2 * kSideMargin, 1);
    }

    RetroText::drawGlowText (g, "PORT 3000", RetroText::vgaFont (15.0f), RetroText::kDim, footer, juce::Justification::centredLeft, 5, 0.5f);

    if (! showingListen)
    {
        RetroText::drawGlowText (g, "OVM SYSTEMS", RetroText::vgaFont (15.0f), RetroText::kDim, footer, juce::Justification::centredRight, 5, 0.5f);
        return;
    }

    // The listen screen's footer holds its switches, each a click target.
    const auto font = RetroText::vgaFont (ListenScreen::footerFontHeight);
    const bool isPrivate = listenScreen.isPrivate();
    RetroText::drawGlowText (g, listenScreen.privateSwitchText(), font, isPrivate ? RetroText::kYellow : RetroText::kText,
                             ListenScreen::privateSwitchArea (footer), juce::Justification::centred, 5, 0.5f);

    if (isPrivate)
        RetroText::drawGlowText (g, ListenScreen::newKeyText, font, RetroText::kText, listenScreen.newKeyArea (footer),
                                 juce::Justification::centredRight, 5, 0.5f);
    else
        RetroText::drawGlowText (g, "OVM SYSTEMS", font, RetroText::kDim, footer, juce::Justification::centredRight, 5, 0.5f);
}

void VelmarStreamEditor::resized() {}
