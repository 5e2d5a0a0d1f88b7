/*
 * Reads a small "key = value" text file from the user's config folder into a list of entries, and
 * refuses the whole file at the first fault. Loading opens and checks the file, reads it into a
 * bounded buffer and hands the bytes to the parser, which can also be called directly on memory.
 * Each fault comes back as a result carrying an error text, without the entries gathered so far.
 */
#include "KeyValueFile.h"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

juce::File KeyValueFile::inConfigFolder (const juce::String& fileName)
{
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});

    // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
    const auto base = juce::File::isAbsolutePath (xdg)
                          ? juce::File (xdg)
                          : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");

    return base.getChildFile ("vorna").getChildFile (fileName);
}

KeyValueFile KeyValueFile::failed (const juce::String& why)
{
    KeyValueFile f;
    // A refused file still counts as present, so a caller can tell it from a missing one, for
    // which load returns a default object.
    f.present = true;
    f.error = why;
    return f;
}

const KeyValueFile::Entry* KeyValueFile::find (const juce::String& key) const
{
    for (const auto& e : entries)
        if (e.key == key)
            return &e;

    return nullptr;
}

KeyValueFile KeyValueFile::load (const juce::File& file, const juce::String& name, const juce::StringArray& keys)
{
    const auto path = file.getFullPathName();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check then
    // turns it down.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const auto tooLarge = name + " is too large (more than " + juce::String ((int) (maxFileBytes / 1024)) + " KiB)";

    if (fd < 0)
    {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist and
        // counts as missing, not as an error.
        if (errno == ENOENT || errno == ENOTDIR)
            return {};

        return failed (name + " cannot be read (" + juce::String (std::strerror (errno)) + ")");
    }

    struct stat st {};
    // Asking the descriptor instead of the path ensures that the type, size and mode belong to the
    // very file read below.
    const bool statted = ::fstat (fd, &st) == 0;

    if (! statted || ! S_ISREG (st.st_mode))
    {
        ::close (fd);
        return failed (name + " is not a regular file");
    }

    if ((size_t) st.st_size > maxFileBytes)
    {
        ::close (fd);
        return failed (tooLarge);
    }

    // One byte more than allowed tells a file that grew since fstat.
    std::vector<char> bytes (maxFileBytes + 1);
    size_t got = 0;

    while (got < bytes.size())
    {
        const auto n = ::read (fd, bytes.data() + got, bytes.size() - got);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        got += (size_t) n;
    }

    ::close (fd);

    if (got > maxFileBytes)
        return failed (tooLarge);

    auto parsed = parse (bytes.data(), got, name, keys);
    // Any group or other permission bit sets this: 0640 does, 0600 does not. It is set even when
    // parsing failed.
    parsed.openToOthers = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    return parsed;
}

KeyValueFile KeyValueFile::parse (const void* data, size_t size, const juce::String& name, const juce::StringArray& keys)
{
    if (size > maxFileBytes)
        return failed (name + " is too large (more than " + juce::String ((int) (maxFileBytes / 1024)) + " KiB)");

    const auto* bytes = static_cast<const char*> (data);

    // A zero byte is valid UTF-8 but ends a C string, so the text after it could be dropped
    // unnoticed.
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] == 0)
            return failed (name + " is not a text file");

    if (size > 0 && ! juce::CharPointer_UTF8::isValidString (bytes, (int) size))
        return failed (name + " is not a text file");

    const auto text = juce::String::fromUTF8 (bytes, (int) size);
    const auto lines = juce::StringArray::fromLines (text);

    KeyValueFile f;
    f.present = true;

    for (int i = 0; i < lines.size(); ++i)
    {
        const int lineNumber = i + 1;
        const auto line = lines[i].trim();

        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        // Tabs and spaces may stand inside a line; other whitespace, control codes below 0x20 and
        // 0x7f refuse the file.
        for (auto p = line.getCharPointer(); ! p.isEmpty(); ++p)
            if (juce::CharacterFunctions::isWhitespace (*p) ? (*p != ' ' && *p != '\t') : (*p < 0x20 || *p == 0x7f))
                return failed ("control character on line " + juce::String (lineNumber));

        // Only the first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
        const int eq = line.indexOfChar ('=');

        if (eq < 0)
            return failed ("line " + juce::String (lineNumber) + " is not 'key = value'");

        const auto key = line.substring (0, eq).trim();
        const auto value = line.substring (eq + 1).trim();

        if (! keys.contains (key))
        {
            // Not even a short plain word is named: a line holding only a
            // password (base64 ends in '=') reads as a key, and what the
            // screen shows, a photo of the studio may show too.
            return failed ("unknown key on line " + juce::String (lineNumber));
        }

        if (f.find (key) != nullptr)
            return failed (key + " is given twice (line " + juce::String (lineNumber) + ")");

        if (value.isEmpty())
            return failed (key + " is empty (line " + juce::String (lineNumber) + ")");

        f.entries.add ({ key, value, lineNumber });
    }

    return f;
}
