#include "http/notes/NoteFile.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
juce::String dayOf (juce::Time t)
{
    return t.formatted ("%Y-%m-%d");
}

/** A CSV field: quoted, its quotes doubled, whenever it holds a comma, a
    quote or a line end (the text has no line end, but a name might). */
juce::String csvField (const juce::String& s)
{
    if (! s.containsAnyOf (",\"\r\n"))
        return s;

    return "\"" + s.replace ("\"", "\"\"") + "\"";
}
} // namespace

NoteFile::NoteFile (juce::File f) : folder (std::move (f))
{
}

juce::File NoteFile::defaultFolder()
{
    const char* data = std::getenv ("XDG_DATA_HOME");
    juce::File base;

    if (data != nullptr && juce::File::isAbsolutePath (data))
        base = juce::File (data);
    else
        base = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");

    return base.getChildFile ("vorna").getChildFile ("notes");
}

juce::File NoteFile::textFileFor (juce::Time day) const
{
    return folder.getChildFile ("notes-" + dayOf (day) + ".txt");
}

juce::File NoteFile::markerFileFor (juce::Time day) const
{
    return folder.getChildFile ("markers-" + dayOf (day) + ".csv");
}

juce::String NoteFile::textLine (const Note& note)
{
    return note.arrived.formatted ("%H:%M:%S") + "  " + Note::formatPosition (note.positionSeconds)
         + (note.playing ? "" : " (stopped)") + "  " + note.name + ": " + note.text + "\n";
}

juce::String NoteFile::markerLine (const Note& note)
{
    return juce::String (note.positionSeconds, 3) + "," + csvField (note.name) + "," + csvField (note.text) + "\n";
}

bool NoteFile::write (const Note& note)
{
    const std::lock_guard<std::mutex> l (writing);

    // The folders are made owner-only, so that what a listener wrote is not
    // readable by other users of the machine.
    // (The data folder above them may not exist yet on a fresh account.)
    const auto parent = folder.getParentDirectory();
    parent.getParentDirectory().createDirectory();
    ::mkdir (parent.getFullPathName().toRawUTF8(), 0700);
    ::mkdir (folder.getFullPathName().toRawUTF8(), 0700);

    const bool text = appendLine (textFileFor (note.arrived), textLine (note));
    const bool markers = appendLine (markerFileFor (note.arrived), markerLine (note));
    return text && markers;
}

bool NoteFile::appendLine (const juce::File& file, const juce::String& line)
{
    // One write of the whole line with O_APPEND: two writers (two plug-in
    // instances) never interleave within a line. The fsync puts it on disk
    // before the phone is told it was sent.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    if (fd < 0)
        return false;

    const char* data = line.toRawUTF8();
    auto left = line.getNumBytesAsUTF8();
    bool ok = true;

    while (left > 0)
    {
        const auto n = ::write (fd, data, left);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
        {
            ok = false;
            break;
        }

        data += n;
        left -= (size_t) n;
    }

    ok = ::fsync (fd) == 0 && ok;
    ::close (fd);
    return ok;
}
