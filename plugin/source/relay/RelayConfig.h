#pragma once

#include "config/KeyValueFile.h"

#include <juce_core/juce_core.h>

#include <cstddef>

/** Where and how to relay the MP3 stream: the contents of relay.conf.

    The file is one `key = value` a line, with the keys url, user and password
    (and WHIP's whip_url, whip_token and whip_ca, which this class leaves to
    WhipConfig; a file with only those asks for no Icecast relay);
    a line whose first visible character is `#` is a comment (a `#` further on
    belongs to the value, so that passwords may hold one).

    Nothing that a loaded configuration reports (error, warning, target) ever
    quotes a value from the file: a mistyped line may well be the password. */
class RelayConfig
{
public:
    /** No file, so no relay. */
    RelayConfig() = default;

    /** $XDG_CONFIG_HOME/vorna/relay.conf, or ~/.config/vorna/relay.conf. */
    static juce::File defaultFile();

    /** Reads and checks a file. A missing file gives a configuration that is
        neither enabled nor in error. */
    static RelayConfig load (const juce::File& file);

    /** Checks the text of a file (exactly as read: bytes, not yet text). */
    static RelayConfig parse (const void* data, size_t size);

    /** Files larger than this are refused unread; a real one is a few lines. */
    static constexpr size_t maxFileBytes = KeyValueFile::maxFileBytes;

    bool isEnabled() const noexcept               { return enabled; }
    bool hasError() const noexcept                { return error.isNotEmpty(); }

    /** What is wrong with the file: the line and the kind of fault, never
        anything read from the file. */
    const juce::String& getError() const noexcept  { return error; }

    /** Set when the file is readable or writable by others than its owner. */
    const juce::String& getWarning() const noexcept { return warning; }

    bool usesTls() const noexcept                  { return tls; }
    const juce::String& getHost() const noexcept   { return host; }
    int getPort() const noexcept                   { return port; }
    const juce::String& getMount() const noexcept  { return mount; }
    const juce::String& getUser() const noexcept   { return user; }
    const juce::String& getPassword() const noexcept { return password; }

    /** host/mount, as the screen shows where the stream goes. */
    juce::String describeTarget() const;

    static constexpr int defaultPort = 8000;

    /** Every key the file may hold: the relay's own and WHIP's (whip/WhipConfig
        reads the same file under the same rules). */
    static const juce::StringArray& fileKeys();

private:
    static RelayConfig failed (const juce::String& why);
    static RelayConfig from (const KeyValueFile& read);
    bool parseUrl (const juce::String& url);

    bool enabled = false;
    juce::String error;
    juce::String warning;

    bool tls = false;
    juce::String host;
    int port = defaultPort;
    juce::String mount;
    juce::String user { "source" };
    juce::String password;
};
