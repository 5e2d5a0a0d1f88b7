#pragma once

#include "PluginBinary.h"

/** Reads the WHIP client's state out of the hosted plug-in binary, through the
    C function it exports for this (vorna_whip_status). */
class WhipStatusReader
{
public:
    /** binary must stay open for as long as this is read. */
    explicit WhipStatusReader (const PluginBinary& binary);

    /** whip_state=... whip="...", or whip_state=unknown. */
    juce::String read() const;

private:
    int (*const statusFunction) (char*, int);

    JUCE_DECLARE_NON_COPYABLE (WhipStatusReader)
};
