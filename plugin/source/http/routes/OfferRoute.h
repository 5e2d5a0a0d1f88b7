#pragma once

#include "http/routes/HttpRoutes.h"

class WebRtcStreamer;

/** The app's own WebRTC signalling (/webrtc/offer): the offer is the body, the
    answer the reply; anything that leaves no answer gets an empty 503, which
    is all the app looks at. Bodies over the limit are cut to it. */
struct OfferRoute
{
    static constexpr int maxOfferBytes = 65536;

    /** webRtc may be null: every offer then gets the 503. */
    static void addTo (HttpRoutes& routes, WebRtcStreamer* webRtc);

    /** The reply to an offer that gets no answer. */
    static juce::String unavailableReply();
};
