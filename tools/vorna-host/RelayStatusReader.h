#pragma once

#include <juce_core/juce_core.h>

/** Reads the relay's state out of the hosted plug-in binary, through the C
    function it exports for this (vorna_relay_status). A VST3 host reaches a
    plug-in's objects no other way. */
class RelayStatusReader
{
public:
    /** bundlePath: the loaded VST3 bundle (or its shared object). Call after the
        plug-in is loaded: only an already loaded binary is looked at. */
    explicit RelayStatusReader (const juce::String& bundlePath);
    ~RelayStatusReader();

    /** The relay's key=value status fields, or relay_state=unknown. */
    juce::String read() const;

private:
    void* module = nullptr;
    int (*statusFunction) (char*, int) = nullptr;

    JUCE_DECLARE_NON_COPYABLE (RelayStatusReader)
};
