/*
 * Pulls notes one at a time, passing the number of the last one taken as the cursor for the next.
 */
#include "NoteReader.h"

#include <vector>

NoteReader::NoteReader (const PluginBinary& binary)
    : nextFunction (binary.find<int (unsigned long long, unsigned long long*, char*, int)> ("vorna_note_next"))
{
}

juce::StringArray NoteReader::readNew()
{
    juce::StringArray lines;

    if (nextFunction == nullptr)
        return lines;

    // A note's text is 280 characters of up to 4 bytes, its name 40.
    std::vector<char> line (2048);
    unsigned long long number = 0;

    // At most 64 notes a call; printed keeps the place, so the next call resumes there.
    for (int i = 0; i < 64; ++i)
    {
        if (nextFunction (printed, &number, line.data(), (int) line.size()) < 0)
            break;

        printed = number;
        lines.add (juce::String::fromUTF8 (line.data()));
    }

    return lines;
}
