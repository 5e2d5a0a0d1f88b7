#pragma once

#include "core/Cancellation.h"

#include <cstdint>
#include <stdexcept>
#include <string>

typedef struct _GstElement GstElement;

/** The offer and answer with one webrtcbin: the phone's offer made its remote
    description, webrtcbin's answer edited by SdpAnswer's rules and made its
    local one, and the answer's text as it stands once candidates are in. */
class PeerNegotiation
{
public:
    /** Thrown when the fault is the offer's: it has no Opus audio, cannot be
        read, or webrtcbin refuses it. */
    struct UnusableOffer : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    /** Applies the offer and the edited answer; throws UnusableOffer for the
        offer's faults, Cancelled when shouldStop cuts a wait short, and
        std::runtime_error when webrtcbin cannot answer now. */
    static void negotiate (GstElement* webrtc, const std::string& offer, int payloadType, uint32_t ssrc,
                           const StopCheck& shouldStop, int redPayloadType = -1, int redundantBlocks = 0);

    /** webrtcbin's local description as SDP text, with the candidates gathered
        so far. Throws when it has none. */
    static std::string localDescription (GstElement* webrtc);

    PeerNegotiation() = delete;
};
