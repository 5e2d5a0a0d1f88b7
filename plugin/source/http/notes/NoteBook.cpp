#include "http/notes/NoteBook.h"

NoteBook::NoteBook (juce::File folder) : file (std::move (folder))
{
}

bool NoteBook::add (Note note)
{
    // On disk first, outside the list's lock (a slow disk holds up only this
    // note's sender): whoever sees the note in the window or the host's output
    // may count on it being in the files already.
    const bool written = file.write (note);

    const std::lock_guard<std::mutex> l (lock);
    note.number = last.load() + 1;
    notes.push_back (std::move (note));

    while (notes.size() > kept)
        notes.pop_front();

    last.store (notes.back().number);
    return written;
}

std::vector<Note> NoteBook::newestFirst (size_t most) const
{
    const std::lock_guard<std::mutex> l (lock);
    std::vector<Note> out;

    for (auto it = notes.rbegin(); it != notes.rend() && out.size() < most; ++it)
        out.push_back (*it);

    return out;
}

bool NoteBook::next (uint64_t after, Note& out) const
{
    const std::lock_guard<std::mutex> l (lock);

    for (const auto& n : notes)
    {
        if (n.number > after)
        {
            out = n;
            return true;
        }
    }

    return false;
}
