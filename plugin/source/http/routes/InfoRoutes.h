#pragma once

#include "http/routes/HttpRoutes.h"
#include "core/PlayheadState.h"

#include <atomic>

class KeyGuard;
class Listeners;
class WebRtcStreamer;

/** What the server tells about the stream: /discover (the format and whether
    WebRTC works, for apps), /position (the host's transport) and the status
    page at / for a person with a browser.

    The format and the transport are set from other threads (the transport from
    the audio thread) and read per request, so they are atomics. */
class InfoRoutes
{
public:
    struct Format
    {
        int sampleRate = 0;
        int channels = 0;
        int bitrateKbps = 192;
    };

    /** webRtc may be null: /discover then promises it (the engine's own routes
        answer 503). keys says whether private mode is on, and whom the status
        page shows its listeners. */
    InfoRoutes (Listeners& listeners, WebRtcStreamer* webRtc, const KeyGuard& keys);

    /** The lossless lane's listeners, when the server has that lane: the
        status page then names its route and counts them among the listeners.
        Only before the server starts. */
    void setLossless (const Listeners* lossless) noexcept { flacListeners = lossless; }

    void addTo (HttpRoutes& routes);

    void setFormat (Format format) noexcept;
    int getBitrateKbps() const noexcept { return bitrate.load(); }

    /** Atomic stores only: called on the audio thread. */
    void setTransport (bool playing, double seconds) noexcept { transport.publish (playing, seconds); }

    /** What /position reports; the audio thread publishes into it directly. */
    PlayheadState& getTransport() noexcept { return transport; }

    juce::String discoveryBody (const std::function<bool()>& shouldStop) const;
    juce::String positionBody() const;
    juce::String statusPageBody (bool withListeners = true) const;

private:
    friend struct TestSeams;

    Listeners& listeners;
    WebRtcStreamer* const webRtc;
    const Listeners* flacListeners = nullptr;
    const KeyGuard& keys;

    std::atomic<int> sampleRate { 0 };
    std::atomic<int> channels { 0 };
    std::atomic<int> bitrate { 192 };
    PlayheadState transport;

    JUCE_DECLARE_NON_COPYABLE (InfoRoutes)
};
