#pragma once

#include "PluginBinary.h"

/** The hosted plug-in's private mode, through the C functions its binary
    exports for this (vorna_private_key, vorna_private_set,
    vorna_private_new_key): a VST3 host reaches a plug-in's objects no other
    way. */
class PrivateControl
{
public:
    /** binary must stay open for as long as this is used. */
    explicit PrivateControl (const PluginBinary& binary);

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
    int (*const keyFunction) (char*, int);
    int (*const setFunction) (int);
    int (*const newKeyFunction)();

    JUCE_DECLARE_NON_COPYABLE (PrivateControl)
};
