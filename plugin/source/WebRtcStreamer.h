#pragma once

#include <cstdint>
#include <memory>
#include <string>

/** Answers WebRTC offers with a send-only Opus track per phone and sends every
    Opus packet to every phone whose track is open. */
class WebRtcStreamer
{
public:
    WebRtcStreamer();
    ~WebRtcStreamer();

    std::string handleOffer (const std::string& offer);
    void sendOpusPacket (const uint8_t* data, int size);
    int getConnectedPeerCount() const noexcept;
    void close();

    /** The media id that the answer's audio section carries: the offer's, or "0". */
    static std::string midForOffer (const std::string& offer);

    struct Impl;
    std::unique_ptr<Impl> impl;

    WebRtcStreamer (const WebRtcStreamer&) = delete;
    WebRtcStreamer& operator= (const WebRtcStreamer&) = delete;
};
