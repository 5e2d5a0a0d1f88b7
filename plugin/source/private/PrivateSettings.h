#pragma once

#include "AccessKey.h"

#include <juce_core/juce_core.h>

class KeyValueFile;

/** Private listening as vorna.conf keeps it: whether it is on, and the key.

    The file has the format and refusal rules of every settings file here
    (KeyValueFile), with the keys `private` (on or off) and `key` (32
    lowercase hex digits). The key stays in the file when private mode is
    turned off, so that phones which scanned the code once get in again when
    it is turned back on, and after the DAW restarts. */
class PrivateSettings
{
public:
    /** No file: private mode is off and there is no key. */
    PrivateSettings() = default;

    /** $XDG_CONFIG_HOME/vorna/vorna.conf, or ~/.config/vorna/vorna.conf. */
    static juce::File defaultFile();

    static PrivateSettings load (const juce::File& file);
    static PrivateSettings parse (const void* data, size_t size);

    bool isPrivate() const noexcept                  { return privateMode; }
    const AccessKey& getKey() const noexcept         { return key; }

    bool hasError() const noexcept                   { return error.isNotEmpty(); }
    const juce::String& getError() const noexcept    { return error; }

    /** Set when the file holds a key and others than its owner may read it. */
    const juce::String& getWarning() const noexcept  { return warning; }

    void setPrivate (bool on) noexcept               { privateMode = on; }
    void setKey (const AccessKey& k)                 { key = k; }

    /** Writes the file readable by its owner alone (the folder too, when it is
        made), replacing it whole so that a crash leaves the old file or the
        new one. Empty on success, otherwise why not (never a value). */
    juce::String save (const juce::File& file) const;

    /** The file's text. */
    juce::String text() const;

private:
    static PrivateSettings failed (const juce::String& why);
    static PrivateSettings from (const KeyValueFile& read);

    bool privateMode = false;
    AccessKey key;
    juce::String error;
    juce::String warning;
};
