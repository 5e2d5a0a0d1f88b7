#pragma once

#include "core/Cancellation.h"
#include "webrtc/OutgoingPeer.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

/** The offer and answer with one webrtcbin when we are the offerer: the ICE
    servers it gathers through, its offer edited by OutgoingOffer's rules and
    made its local description, and the server's answer made its remote one. */
class OutgoingNegotiation
{
public:
    /** Thrown when the server's answer cannot be taken; what() says why in a
        few words. */
    struct RefusedAnswer : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    /** Gives webrtcbin the first STUN server and every TURN server (with its
        credentials), before it gathers. Entries it cannot read are left out;
        returns how many servers webrtcbin took. */
    static int useIceServers (GstElement* webrtc, const std::vector<IceServerEntry>& servers);

    /** What webrtcbin is given for one server: "stun://host:port",
        "turn://user:credential@host:port?transport=udp", "turns://..."; empty
        when the entry is none of these. The credentials are percent-encoded. */
    static std::string webrtcbinUri (const IceServerEntry& server);

    /** Makes and applies the offer; throws Cancelled when shouldStop cuts a
        wait short and std::runtime_error when webrtcbin cannot offer now. */
    static void offer (GstElement* webrtc, uint32_t ssrc, const StopCheck& shouldStop);

    /** Applies the server's answer; throws RefusedAnswer when it is unusable or
        webrtcbin refuses it. Returns whether RED was kept. */
    static bool answer (GstElement* webrtc, const std::string& answerSdp, const StopCheck& shouldStop);

    OutgoingNegotiation() = delete;
};
