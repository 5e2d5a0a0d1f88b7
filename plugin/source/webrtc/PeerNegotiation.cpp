/*
 * Runs the offer and answer exchange with a webrtcbin that is given the phone's offer. The offer
 * must be applied first, since webrtcbin builds its answer from it; that answer is turned into
 * text, edited, parsed again and set as the local description. Each step waits for webrtcbin's
 * reply before the next begins, and a failure leaves as an exception whose type tells a bad offer
 * from other trouble.
 */
#include "webrtc/PeerNegotiation.h"
#include "webrtc/GstSupport.h"
#include "webrtc/SdpAnswer.h"
#include "webrtc/SignalCall.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace
{
/** The SDP text of a description; g_free's it on the way. */
std::string textOf (const GstWebRTCSessionDescription& description)
{
    // The text is a fresh allocation, hence the copy and the g_free; a null result becomes an
    // empty string.
    auto* text = gst_sdp_message_as_text (description.sdp);
    std::string result = text != nullptr ? text : "";
    g_free (text);
    return result;
}

/** Reads SDP text and makes it webrtcbin's remote offer or local answer. */
void applyDescription (GstElement* webrtc, GstWebRTCSDPType type, const std::string& text, const StopCheck& shouldStop)
{
    const bool isOffer = type == GST_WEBRTC_SDP_TYPE_OFFER;
    GstSDPMessage* sdp = nullptr;

    if (gst_sdp_message_new_from_text (text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr)
    {
        if (isOffer)
            throw PeerNegotiation::UnusableOffer ("unreadable offer");

        // This text is our own edited answer, so the phone's offer is not blamed for it.
        throw std::runtime_error ("unreadable answer");
    }

    // The description takes over the parsed message, so this one owner releases both, on a throw
    // as well.
    const GstSupport::OwnedDescription description { gst_webrtc_session_description_new (type, sdp) };
    SignalCall call (webrtc, isOffer ? "set-remote-description" : "set-local-description", description.get());

    if (! call.wait (shouldStop))
    {
        // webrtcbin replies with the reason when it refuses a description; for
        // the offer that reason is the offer's content.
        if (isOffer && call.failed())
            throw PeerNegotiation::UnusableOffer ("offer refused");

        throw std::runtime_error ("description refused");
    }
}
} // namespace

void PeerNegotiation::negotiate (GstElement* webrtc, const std::string& offer, int payloadType, uint32_t ssrc,
                                 const StopCheck& shouldStop, int redPayloadType, int redundantBlocks)
{
    applyDescription (webrtc, GST_WEBRTC_SDP_TYPE_OFFER, offer, shouldStop);

    GstWebRTCSessionDescription* created = nullptr;

    {
        SignalCall call (webrtc, "create-answer", (GstStructure*) nullptr);

        // gst_structure_get hands out a copy of the boxed description, so it outlives the call and
        // its reply, which end with this block.
        if (call.wait (shouldStop) && call.reply() != nullptr)
            gst_structure_get (call.reply(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &created, nullptr);
    }

    // Reached when the wait fails, when there is no reply, and when the reply carries no answer.
    if (created == nullptr)
        throw std::runtime_error ("no answer");

    const GstSupport::OwnedDescription answer { created };
    // The mid is taken from the offer's text, not from webrtcbin's answer.
    const auto edited = SdpAnswer::edit (textOf (*answer), payloadType, ssrc, SdpAnswer::midFor (offer),
                                         redPayloadType, redundantBlocks);

    applyDescription (webrtc, GST_WEBRTC_SDP_TYPE_ANSWER, edited, shouldStop);
}

std::string PeerNegotiation::localDescription (GstElement* webrtc)
{
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get (webrtc, "local-description", &local, nullptr);
    // g_object_get returns a copy that is ours to free, and null when no description has been set.
    const GstSupport::OwnedDescription description { local };

    if (description == nullptr)
        throw std::runtime_error ("no local description");

    return textOf (*description);
}
