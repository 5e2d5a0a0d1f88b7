#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/** Answers WebRTC offers with a send-only Opus track per phone and sends every
    Opus packet to every phone whose track is open.

    It keeps the registry of peers and their connected count, and runs one
    service thread that checks GStreamer's elements, warms the engine up, closes
    peers that died, went silent or never connected, and stops their pipelines. */
class WebRtcStreamer
{
public:
    /** Asked often during every wait of offer handling; true means give up. */
    using StopCheck = std::function<bool()>;

    /** Nothing of the engine runs until start() or the first offer. */
    WebRtcStreamer();
    ~WebRtcStreamer();

    /** Starts the service thread, which checks that GStreamer has every element
        a peer needs and then warms the engine up. Idempotent. */
    void start();

    /** False when GStreamer lacks an element a peer needs. Starts the engine and
        waits for its check. */
    bool isAvailable (const StopCheck& shouldStop = {});

    /** The answer, or an empty string when the offer cannot be answered: it is
        unusable, the engine is unavailable, too many peers are still
        connecting, or shouldStop (or close()) cut the negotiation short. */
    std::string handleOffer (const std::string& offer, const StopCheck& shouldStop = {});

    void sendOpusPacket (const uint8_t* data, int size);
    int getConnectedPeerCount() const noexcept;

    /** Closes every peer, and every offer still being answered. */
    void close();

    WebRtcStreamer (const WebRtcStreamer&) = delete;
    WebRtcStreamer& operator= (const WebRtcStreamer&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
