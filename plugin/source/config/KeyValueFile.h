#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

/** One of the plug-in's small settings files, read and checked line by line.

    The file is one `key = value` a line, from a fixed set of keys; a line whose
    first visible character is `#` is a comment (a `#` further on belongs to the
    value, so that passwords may hold one). A file is refused whole at its first
    fault: not a regular file, too large, not text, a control character, a line
    that is not `key = value`, an unknown key, a key given twice or an empty
    value.

    Nothing reported (error) ever quotes a value from the file: a mistyped line
    may well be a password or a key. */
class KeyValueFile
{
public:
    struct Entry
    {
        juce::String key;
        juce::String value;
        int line = 0;
    };

    /** Files larger than this are refused unread; a real one is a few lines. */
    static constexpr size_t maxFileBytes = 16 * 1024;

    /** $XDG_CONFIG_HOME/vorna/NAME, or ~/.config/vorna/NAME. */
    static juce::File inConfigFolder (const juce::String& fileName);

    /** Reads and checks a file; name is how errors call it. A missing file is
        neither present nor in error. */
    static KeyValueFile load (const juce::File& file, const juce::String& name, const juce::StringArray& keys);

    /** Checks the text of a file (exactly as read: bytes, not yet text). */
    static KeyValueFile parse (const void* data, size_t size, const juce::String& name, const juce::StringArray& keys);

    bool isPresent() const noexcept                 { return present; }
    bool hasError() const noexcept                  { return error.isNotEmpty(); }
    const juce::String& getError() const noexcept   { return error; }

    /** Set when the file could be read or written by others than its owner. */
    bool isOpenToOthers() const noexcept            { return openToOthers; }

    /** The entry of that key, or null when the file does not give it. */
    const Entry* find (const juce::String& key) const;

private:
    static KeyValueFile failed (const juce::String& why);

    bool present = false;
    bool openToOthers = false;
    juce::String error;
    juce::Array<Entry> entries;
};
