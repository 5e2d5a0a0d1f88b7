#pragma once

#include <juce_core/juce_core.h>

/** The hosted plug-in's private mode, through the C functions its binary
    exports for this (vorna_private_key, vorna_private_set,
    vorna_private_new_key): a VST3 host reaches a plug-in's objects no other
    way. */
class PrivateControl
{
public:
    /** bundlePath: the loaded VST3 bundle (or its shared object). Call after the
        plug-in is loaded: only an already loaded binary is looked at. */
    explicit PrivateControl (const juce::String& bundlePath);
    ~PrivateControl();

    /** The key the phone's code carries; empty while private mode is off (or
        for a binary without it). */
    juce::String key() const;

    /** Waits (up to timeoutMs) until the plug-in has made its engine, which
        may come after the plug-in is loaded; false when it never does. */
    bool waitForEngine (int timeoutMs) const;

    /** As the listen screen's switches do; false when the binary cannot. */
    bool setPrivate (bool on) const;
    bool newKey() const;

private:
    void* module = nullptr;
    int (*keyFunction) (char*, int) = nullptr;
    int (*setFunction) (int) = nullptr;
    int (*newKeyFunction)() = nullptr;

    JUCE_DECLARE_NON_COPYABLE (PrivateControl)
};
