/*
 * Turns the notes into positioned rows of coloured text and draws them. setNotes replaces the
 * whole list; rows lays it out afresh on every call, taking strips off the top of the body until
 * no full row is left, and paint draws what rows returns. Both must use the same font, since the
 * breaks and offsets are measured in it.
 */
#include "NotesScreen.h"
#include "RetroText.h"

namespace
{
constexpr int kSideMargin = 18;
constexpr int kTopGap = 12;
constexpr int kNoteGap = 5;
} // namespace

void NotesScreen::setNotes (std::vector<Note> newestFirst)
{
    notes = std::move (newestFirst);
}

juce::StringArray NotesScreen::wrap (const juce::String& text, const juce::Font& font, float width, float firstWidth)
{
    juce::StringArray out;
    juce::String row;
    // limit looks at out each time it is called, so it changes as soon as the first row is stored.
    // With room for 5 characters and then 10, HI THERE ANN becomes HI and THERE ANN.
    auto limit = [&] { return out.isEmpty() ? firstWidth : width; };

    for (auto word : juce::StringArray::fromTokens (text, " ", ""))
    {
        if (word.isEmpty())
            continue;

        const auto joined = row.isEmpty() ? word : row + " " + word;

        if (font.getStringWidthFloat (joined) <= limit())
        {
            row = joined;
            continue;
        }

        if (row.isNotEmpty())
        {
            out.add (row);
            row.clear();
        }

        // A word wider than a whole row goes over as many rows as it needs.
        while (font.getStringWidthFloat (word) > limit() && word.length() > 1)
        {
            // At least one character is taken and one left, so the word shrinks on each pass and
            // the loop ends.
            int n = word.length() - 1;

            while (n > 1 && font.getStringWidthFloat (word.substring (0, n)) > limit())
                --n;

            out.add (word.substring (0, n));
            word = word.substring (n);
        }

        row = word;
    }

    if (row.isNotEmpty())
        out.add (row);

    return out;
}

std::vector<NotesScreen::Row> NotesScreen::rows (juce::Rectangle<int> body) const
{
    std::vector<Row> out;
    auto content = body.reduced (kSideMargin, 0).withTrimmedTop (kTopGap);
    const auto font = RetroText::vgaFont (fontHeight);

    // Margins and prompt take 12 + 20 + 4 pixels before the first note: a body 100 high leaves 64,
    // enough for three one-row notes (17 + 5 + 17 + 5 + 17 = 61).
    out.push_back ({ "C:\\VORNA> NOTES", RetroText::kDim, content.removeFromTop (20) });
    content.removeFromTop (4);

    if (notes.empty())
    {
        out.push_back ({ "NO NOTES YET: PRESS NOTE ON THE PHONE", RetroText::kText, content.removeFromTop (rowHeight) });
        return out;
    }

    for (const auto& note : notes)
    {
        // "1:23.4 ANN" leads the note's first row; its text follows on it and
        // wraps under it.
        const auto name = note.name.isNotEmpty() ? note.name.toUpperCase() : juce::String ("?");
        const auto lead = note.position + " " + name + " ";
        const auto leadWidth = font.getStringWidthFloat (lead);
        const auto width = (float) content.getWidth();
        const auto lines = wrap (note.text, font, width, juce::jmax (0.0f, width - leadWidth));

        if (content.getHeight() < rowHeight)
            break;

        // Position, name and the text's first row share this strip, the later two moved right by
        // the measured width of what precedes them. Without text, wrap gives no rows and the first
        // two still show.
        auto first = content.removeFromTop (rowHeight);
        out.push_back ({ note.position, RetroText::kGreen, first });
        out.push_back ({ name, RetroText::kYellow,
                         first.withTrimmedLeft (juce::roundToInt (font.getStringWidthFloat (note.position + " "))) });

        for (int i = 0; i < lines.size(); ++i)
        {
            if (i == 0)
            {
                out.push_back ({ lines[0], RetroText::kText, first.withTrimmedLeft (juce::roundToInt (leadWidth)) });
                continue;
            }

            // This leaves only the inner loop; less than a row's height remains, so the check
            // above then stops at the next note.
            if (content.getHeight() < rowHeight)
                break;

            out.push_back ({ lines[i], RetroText::kText, content.removeFromTop (rowHeight) });
        }

        content.removeFromTop (kNoteGap);
    }

    return out;
}

void NotesScreen::paint (juce::Graphics& g, juce::Rectangle<int> body) const
{
    const auto font = RetroText::vgaFont (fontHeight);

    for (const auto& row : rows (body))
        RetroText::drawGlowText (g, row.text, font, row.colour, row.area,
                                 juce::Justification::centredLeft, 5, 0.5f);
}
