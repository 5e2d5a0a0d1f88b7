/*
 * Forwards each call of the WHIP client to a WebRtcStreamer and hands the result back unchanged,
 * so the client knows the WhipPeer interface alone and nothing of the streamer.
 */
#pragma once

#include "WhipPeer.h"
#include "webrtc/WebRtcStreamer.h"

/** The engine's outgoing peer (WebRtcStreamer's) as the WHIP client sees it. */
class StreamerWhipPeer : public WhipPeer
{
public:
    explicit StreamerWhipPeer (WebRtcStreamer& s) noexcept : streamer (s) {}

    std::string openOutgoing (const std::vector<IceServerEntry>& iceServers, const StopCheck& stop) override
    {
        return streamer.openOutgoing (iceServers, stop);
    }

    bool answerOutgoing (const std::string& answerSdp, const StopCheck& stop) override
    {
        return streamer.answerOutgoing (answerSdp, stop);
    }

    OutgoingState getOutgoingState() const override  { return streamer.getOutgoingState(); }
    juce::String getOutgoingFailure() const override { return streamer.getOutgoingFailure(); }
    void closeOutgoing() override                     { streamer.closeOutgoing(); }

private:
    /* Borrowed, not owned: the streamer must outlive this adapter. */
    WebRtcStreamer& streamer;
};
