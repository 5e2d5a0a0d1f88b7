#pragma once

#include "PluginBinary.h"

#include <juce_core/juce_core.h>

/** The notes listeners leave from the page, read from the hosted plug-in
    through the C function its binary exports for this (vorna_note_next), each
    once, in order of arrival. */
class NoteReader
{
public:
    /** binary must stay open for as long as this is read. */
    explicit NoteReader (const PluginBinary& binary);

    /** The lines of the notes that came since the last call (none for a binary
        without the function). */
    juce::StringArray readNew();

private:
    int (*const nextFunction) (unsigned long long, unsigned long long*, char*, int);
    unsigned long long printed = 0;

    JUCE_DECLARE_NON_COPYABLE (NoteReader)
};
