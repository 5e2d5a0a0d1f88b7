#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

/** The window's NOTES screen: what listeners said from their phones, newest
    first, each with the moment of the mix it is about (m:ss.s), its sender's
    name and its text, wrapped over the rows it needs. What does not fit is on
    disk and in the marker list.

    It holds only what the editor's timer gave it on the message thread. The
    editor draws the header, the footer and the scan lines around it. */
class NotesScreen
{
public:
    struct Note
    {
        juce::String position; // m:ss.s
        juce::String name;
        juce::String text;
    };

    /** The notes to show, newest first. */
    void setNotes (std::vector<Note> newestFirst);
    int getNoteCount() const noexcept { return (int) notes.size(); }

    /** One row as drawn: where, in which colour, what. */
    struct Row
    {
        juce::String text;
        juce::Colour colour;
        juce::Rectangle<int> area;
    };

    /** The rows that fit in the body, the prompt first. */
    std::vector<Row> rows (juce::Rectangle<int> body) const;

    void paint (juce::Graphics& g, juce::Rectangle<int> body) const;

    static constexpr float fontHeight = 16.0f;
    static constexpr int rowHeight = 17;
    static constexpr int notesShown = 12; // the most the editor passes on

private:
    /** The text cut at spaces into rows no wider than width (a word wider
        than a row is cut where it must). */
    static juce::StringArray wrap (const juce::String& text, const juce::Font& font, float width, float firstWidth);

    std::vector<Note> notes;
};
