#pragma once

#include "core/Cancellation.h"
#include "webrtc/OutgoingPeer.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

/** What the WHIP client needs of the engine's outgoing WebRTC peer (the
    engine gives it WebRtcStreamer's; tests give it one of their own). Every
    call comes from the WHIP thread. */
class WhipPeer
{
public:
    virtual ~WhipPeer() = default;

    /** The complete offer (candidates gathered), or empty on failure or stop. */
    virtual std::string openOutgoing (const std::vector<IceServerEntry>& iceServers, const StopCheck& stop) = 0;

    /** false when the answer is refused (the reason in getOutgoingFailure()). */
    virtual bool answerOutgoing (const std::string& answerSdp, const StopCheck& stop) = 0;

    virtual OutgoingState getOutgoingState() const = 0;

    /** Short words for the status line. */
    virtual juce::String getOutgoingFailure() const = 0;

    /** Never blocks long. */
    virtual void closeOutgoing() = 0;
};
