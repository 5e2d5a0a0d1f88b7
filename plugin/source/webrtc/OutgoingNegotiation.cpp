#include "webrtc/OutgoingNegotiation.h"
#include "webrtc/GstSupport.h"
#include "webrtc/OutgoingOffer.h"
#include "webrtc/SignalCall.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cctype>

namespace
{
bool startsWith (const std::string& s, const std::string& prefix)
{
    return s.compare (0, prefix.size(), prefix) == 0;
}

/** Userinfo may not carry ':', '@' or '/' as they are: a credential holding
    one would split the URI in the wrong place. */
std::string percentEncoded (const std::string& s)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;

    for (unsigned char c : s)
    {
        if (std::isalnum (c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += (char) c;
        else
            out += { '%', hex[c >> 4], hex[c & 15] };
    }

    return out;
}

void apply (GstElement* webrtc, GstWebRTCSDPType type, const std::string& text, const StopCheck& shouldStop)
{
    GstSDPMessage* sdp = nullptr;

    if (gst_sdp_message_new_from_text (text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr)
        throw OutgoingNegotiation::RefusedAnswer ("UNREADABLE ANSWER");

    const bool isAnswer = type == GST_WEBRTC_SDP_TYPE_ANSWER;
    const GstSupport::OwnedDescription description { gst_webrtc_session_description_new (type, sdp) };
    SignalCall call (webrtc, isAnswer ? "set-remote-description" : "set-local-description", description.get());

    if (! call.wait (shouldStop))
    {
        if (isAnswer)
            throw OutgoingNegotiation::RefusedAnswer ("ANSWER REFUSED BY WEBRTC");

        throw std::runtime_error ("offer refused");
    }
}
} // namespace

std::string OutgoingNegotiation::webrtcbinUri (const IceServerEntry& server)
{
    const auto& url = server.url;
    const bool stun = startsWith (url, "stun:"), turn = startsWith (url, "turn:"), turns = startsWith (url, "turns:");

    if (! stun && ! turn && ! turns)
        return {};

    auto rest = url.substr (url.find (':') + 1);

    if (startsWith (rest, "//"))
        rest = rest.substr (2);

    const auto query = rest.find ('?');
    auto hostPort = rest.substr (0, query);
    const auto params = query == std::string::npos ? std::string() : rest.substr (query);

    if (hostPort.empty() || hostPort.find_first_of ("@/ ") != std::string::npos)
        return {};

    // RFC 7064 and 7065: the default ports.
    const auto close = hostPort.rfind (']');
    const auto colon = hostPort.rfind (':');

    if (colon == std::string::npos || (close != std::string::npos && colon < close))
        hostPort += turns ? ":5349" : ":3478";

    if (stun)
        return "stun://" + hostPort;

    if (server.username.empty())
        return {};

    return std::string (turns ? "turns://" : "turn://") + percentEncoded (server.username) + ":"
           + percentEncoded (server.credential) + "@" + hostPort + params;
}

int OutgoingNegotiation::useIceServers (GstElement* webrtc, const std::vector<IceServerEntry>& servers)
{
    bool stunGiven = false;
    int taken = 0;

    for (const auto& server : servers)
    {
        const auto uri = webrtcbinUri (server);

        if (uri.empty())
            continue;

        if (startsWith (uri, "stun:"))
        {
            // webrtcbin takes one STUN server.
            if (! stunGiven)
            {
                g_object_set (webrtc, "stun-server", uri.c_str(), nullptr);
                ++taken;
            }

            stunGiven = true;
        }
        else
        {
            gboolean added = FALSE;
            g_signal_emit_by_name (webrtc, "add-turn-server", uri.c_str(), &added);
            taken += added ? 1 : 0;
        }
    }

    return taken;
}

void OutgoingNegotiation::offer (GstElement* webrtc, uint32_t ssrc, const StopCheck& shouldStop)
{
    GstWebRTCSessionDescription* created = nullptr;

    {
        SignalCall call (webrtc, "create-offer", (GstStructure*) nullptr);

        if (call.wait (shouldStop) && call.reply() != nullptr)
            gst_structure_get (call.reply(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &created, nullptr);
    }

    if (created == nullptr)
        throw std::runtime_error ("no offer");

    const GstSupport::OwnedDescription made { created };
    auto* text = gst_sdp_message_as_text (made->sdp);
    const std::string original = text != nullptr ? text : "";
    g_free (text);

    apply (webrtc, GST_WEBRTC_SDP_TYPE_OFFER, OutgoingOffer::edit (original, ssrc), shouldStop);
}

bool OutgoingNegotiation::answer (GstElement* webrtc, const std::string& answerSdp, const StopCheck& shouldStop)
{
    const auto terms = OutgoingOffer::readAnswer (answerSdp);

    if (! terms.usable)
        throw RefusedAnswer (terms.refusal);

    apply (webrtc, GST_WEBRTC_SDP_TYPE_ANSWER, answerSdp, shouldStop);
    return terms.red;
}
