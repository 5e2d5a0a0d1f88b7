#pragma once

#include "PluginBinary.h"

/** Reads how many requests the hosted plug-in's HTTP server dropped because
    serving them failed, through the C function the plug-in binary exports for
    this (vorna_http_failures): a VST3 host reaches a plug-in's objects no
    other way. */
class HttpFailureReader
{
public:
    /** binary must stay open for as long as this is read. */
    explicit HttpFailureReader (const PluginBinary& binary);

    /** The http_failures=N status field (N is "unknown" for a binary without
        the function). */
    juce::String read() const;

private:
    int (*const countFunction)();

    JUCE_DECLARE_NON_COPYABLE (HttpFailureReader)
};
