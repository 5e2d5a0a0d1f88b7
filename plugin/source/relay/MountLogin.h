#pragma once

#include "RelayConfig.h"
#include "TlsOpenHelper.h"
#include "core/Cancellation.h"

#include <juce_core/juce_core.h>

struct shout;

/** One attempt's way onto the mount: the libshout handle set up for the
    configured server and stream, opened without blocking, and the wait for the
    server to take the source's login.

    The handle is opened non-blocking so that the wait can notice a stop; a
    TLS mount named by host opens on the TLS helper's thread instead, since
    libshout then looks the name up itself, blocking. */
class MountLogin
{
public:
    /** What the mount is told about the stream (Icecast lists it). */
    struct Stream
    {
        int sampleRate = 0;
        int channels = 0;
        int bitrateKbps = 0;
    };

    struct Result
    {
        bool connected = false;
        bool loginRefused = false;
        bool handleAbandoned = false;   // the TLS helper left behind owns the handle now
        juce::String reason;            // why not connected; empty when a stop ended it
    };

    MountLogin (const RelayConfig&, const Stream&, int connectTimeoutMs);

    /** Sets the handle up to reach `address` (numeric, or the name itself when
        the TLS helper is given to look it up) and waits until the server has
        taken the login, refused it, or the connect time-out passed. */
    Result connect (shout& handle, const juce::String& address, TlsOpenHelper* lookupInLibrary,
                    const StopCheck& shouldStop) const;

    /** How often a connection under way is asked whether the server answered. */
    static constexpr int pollMs = 10;

private:
    juce::String setUp (shout& handle, const juce::String& address) const;

    const RelayConfig& config;
    const Stream stream;
    const int connectTimeoutMs;
};
