#pragma once

#include "http/notes/Note.h"

#include <juce_core/juce_core.h>

#include <mutex>

/** The notes on disk, in a folder of the user's data: one text file a day, a
    line a note, and beside it the same day's notes as a marker list a DAW
    imports (seconds,name,text). Both are readable by their owner only.

    Each note is one append and an fsync, done as it arrives on the thread
    that took it, so that a crash of the DAW a moment later loses none. */
class NoteFile
{
public:
    /** folder: where the files go; made (owner only) on the first note. */
    explicit NoteFile (juce::File folder);

    /** $XDG_DATA_HOME/vorna/notes, or ~/.local/share/vorna/notes. */
    static juce::File defaultFolder();

    /** Appends the note to its day's files; false if either could not be
        written whole. */
    bool write (const Note& note);

    juce::File getFolder() const { return folder; }

    /** The day's files, named after the note's arrival (local date). */
    juce::File textFileFor (juce::Time day) const;
    juce::File markerFileFor (juce::Time day) const;

    /** The note's line in each file. */
    static juce::String textLine (const Note& note);
    static juce::String markerLine (const Note& note);

private:
    static bool appendLine (const juce::File& file, const juce::String& line);

    const juce::File folder;
    std::mutex writing; // one note's lines go out before the next one's

    JUCE_DECLARE_NON_COPYABLE (NoteFile)
};
