#pragma once

#include <juce_core/juce_core.h>

/** Reads how many requests the hosted plug-in's HTTP server dropped because
    serving them failed, through the C function the plug-in binary exports for
    this (vorna_http_failures): a VST3 host reaches a plug-in's objects no
    other way. */
class HttpFailureReader
{
public:
    /** bundlePath: the loaded VST3 bundle (or its shared object). Call after the
        plug-in is loaded: only an already loaded binary is looked at. */
    explicit HttpFailureReader (const juce::String& bundlePath);
    ~HttpFailureReader();

    /** The http_failures=N status field (N is "unknown" for a binary without
        the function). */
    juce::String read() const;

private:
    void* module = nullptr;
    int (*countFunction)() = nullptr;

    JUCE_DECLARE_NON_COPYABLE (HttpFailureReader)
};
