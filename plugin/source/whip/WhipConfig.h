#pragma once

#include "config/KeyValueFile.h"

#include <juce_core/juce_core.h>

#include <cstddef>

/** Where and how to publish by WHIP: the whip_ keys of relay.conf, read under
    the same rules as the relay's own (config/KeyValueFile).

      whip_url    the WHIP endpoint, https:// only
      whip_token  the Bearer token (optional; never shown, printed or quoted)
      whip_ca     a PEM file of the authority a private SFU's certificate chains
                  to (optional; without it the system's trust store)

    Nothing a loaded configuration reports ever quotes a value from the file. */
class WhipConfig
{
public:
    /** No file, or no whip_url: no WHIP. */
    WhipConfig() = default;

    static WhipConfig load (const juce::File& relayConf);
    static WhipConfig parse (const void* data, size_t size);

    bool isEnabled() const noexcept               { return enabled; }
    bool hasError() const noexcept                { return error.isNotEmpty(); }
    const juce::String& getError() const noexcept { return error; }

    const juce::String& getUrl() const noexcept   { return url; }
    const juce::String& getToken() const noexcept { return token; }
    const juce::String& getCaFile() const noexcept { return caFile; }

    /** host or host:port of the endpoint, as the screen names it. */
    const juce::String& getTarget() const noexcept { return target; }

private:
    static WhipConfig failed (const juce::String& why);
    static WhipConfig from (const KeyValueFile& read);
    bool parseUrl (const juce::String& text);

    bool enabled = false;
    juce::String error;
    juce::String url;
    juce::String token;
    juce::String caFile;
    juce::String target;
};
