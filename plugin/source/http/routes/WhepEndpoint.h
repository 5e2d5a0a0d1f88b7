#pragma once

#include "http/routes/HttpRoutes.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

class WebRtcStreamer;

/** WebRTC playback as WHEP (draft-ietf-wish-whep) players speak it, on /whep:
    POST an SDP offer and get 201 with the answer and the session's URL,
    DELETE that URL to hang up, OPTIONS and PATCH as players expect.

    The answer comes from the same engine as /webrtc/offer, and the session's URL
    names the engine's peer by its id: a session lasts as long as the engine
    holds its peer. Beside it, only the player's ICE credentials of each session
    are kept, to tell trickled candidates (204) from an ICE restart, which the
    engine cannot do (422). Every reply carries CORS headers, since players run
    on pages of other origins and must be able to read every status. */
class WhepEndpoint
{
public:
    static constexpr const char* path = "/whep";

    /** Offers above this are refused unread. */
    static constexpr int maxOfferBytes = 65536;

    /** Session updates carry a few candidate lines; more is cut off. */
    static constexpr int maxUpdateBytes = 16384;

    /** webRtc may be null: offers then get the 503. */
    explicit WhepEndpoint (WebRtcStreamer* webRtc);

    /** The routes of /whep and of every session below it, every method. This
        endpoint must outlive the routes. */
    void addTo (HttpRoutes& routes);

    /** The whole reply to one request on /whep or a session below it. An offer is
        answered before this returns; shouldStop is asked during every wait. */
    juce::String reply (const HttpRequest& request, const std::function<bool()>& shouldStop);

    /** As reply; an answered offer's peer id goes to madePeerId. checkedAt is
        the generation the request's key was checked under. */
    juce::String reply (const HttpRequest& request, const std::function<bool()>& shouldStop, std::string& madePeerId,
                        AccessGeneration checkedAt = uncheckedAccess);

    /** The reply to a browser's preflight; a player may send a bearer token
        only when it says so. */
    static juce::String optionsReply (bool allowsAuthorization);

    /** The reply to an offer when no answer can be made now. */
    static juce::String unavailableReply();

private:
    struct IceCredentials
    {
        juce::String ufrag, pwd;
    };

    juce::String replyToOffer (const HttpRequest& request, const std::function<bool()>& shouldStop, std::string& madePeerId,
                               AccessGeneration checkedAt);
    juce::String replyToUpdate (const HttpRequest& request, const std::string& peerId);

    WebRtcStreamer* const webRtc;

    std::mutex lock; // HTTP workers only
    std::map<std::string, IceCredentials> credentials; // by session id

    JUCE_DECLARE_NON_COPYABLE (WhepEndpoint)
};
