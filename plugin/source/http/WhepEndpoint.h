#pragma once

#include "HttpRoutes.h"

#include <functional>
#include <string>

class WebRtcStreamer;

/** WebRTC playback as WHEP (draft-ietf-wish-whep) players speak it, on /whep:
    POST an SDP offer and get 201 with the answer and the session's URL,
    DELETE that URL to hang up, OPTIONS and PATCH as players expect.

    The answer comes from the same engine as /webrtc/offer, and the session's URL
    names the engine's peer by its id, so the engine's registry is the only
    bookkeeping: a session lasts as long as the engine holds its peer. Every reply
    carries CORS headers, since players run on pages of other origins and must
    be able to read every status. */
class WhepEndpoint
{
public:
    static constexpr const char* path = "/whep";

    /** Offers above this are refused unread. */
    static constexpr int maxOfferBytes = 65536;

    /** webRtc may be null: offers then get the 503. */
    explicit WhepEndpoint (WebRtcStreamer* webRtc);

    /** The routes of /whep and of every session below it, every method. */
    static void addTo (HttpRoutes& routes, WebRtcStreamer* webRtc);

    /** The whole reply to one request on /whep or a session below it. An offer is
        answered before this returns; shouldStop is asked during every wait. */
    juce::String reply (const HttpRequest& request, const std::function<bool()>& shouldStop);

    /** The id of the peer the last reply's offer made, or empty. */
    const std::string& getMadePeerId() const noexcept { return madePeerId; }

    /** The reply to an offer when no answer can be made now. */
    static juce::String unavailableReply();

private:
    juce::String replyToOffer (const HttpRequest& request, const std::function<bool()>& shouldStop);

    WebRtcStreamer* const webRtc;
    std::string madePeerId;
};
