#pragma once

#include "PluginBinary.h"

/** Reads the relay's state out of the hosted plug-in binary, through the C
    function it exports for this (vorna_relay_status). A VST3 host reaches a
    plug-in's objects no other way. */
class RelayStatusReader
{
public:
    /** binary must stay open for as long as this is read. */
    explicit RelayStatusReader (const PluginBinary& binary);

    /** The relay's key=value status fields, or relay_state=unknown. */
    juce::String read() const;

private:
    int (*const statusFunction) (char*, int);

    JUCE_DECLARE_NON_COPYABLE (RelayStatusReader)
};
