#pragma once

#include "http/notes/Note.h"
#include "http/notes/NoteFile.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

/** The notes listeners sent: the latest few in memory, for the window and the
    host to show, and every one on disk as it arrives.

    add() runs on the HTTP worker that took the note (never the audio thread:
    the file is written there, and no lock of the streaming path is held);
    the readers (the window's timer, the host's status loop) copy out under
    the list's own lock, which nothing else takes. */
class NoteBook
{
public:
    explicit NoteBook (juce::File folder = NoteFile::defaultFolder());

    /** How many notes stay in memory; older ones are on disk only. */
    static constexpr size_t kept = 200;

    /** Writes the note to disk, then numbers and keeps it; false (the note
        is still kept) when the disk refused it. */
    bool add (Note note);

    /** The newest notes first, at most this many. */
    std::vector<Note> newestFirst (size_t most = kept) const;

    /** The first note kept with a number above this one; false when none. */
    bool next (uint64_t after, Note& out) const;

    /** The number of the newest note (0 before any): readers compare it to see
        whether there is anything new without copying. */
    uint64_t latest() const noexcept { return last.load(); }

    const NoteFile& getFile() const noexcept { return file; }

private:
    NoteFile file;
    mutable std::mutex lock; // the list
    std::deque<Note> notes;  // oldest first
    std::atomic<uint64_t> last { 0 };

    JUCE_DECLARE_NON_COPYABLE (NoteBook)
};
