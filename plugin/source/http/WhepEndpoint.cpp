#include "WhepEndpoint.h"
#include "HttpReply.h"
#include "webrtc/WebRtcStreamer.h"

namespace
{
juce::String bare (const char* status)
{
    return HttpReply (status).anyOrigin().contentLength (0).closes().text();
}

// Players show what the server says when they give up, so refusals say why.
juce::String refusal (const char* status, const juce::String& why, const char* allow = nullptr)
{
    const auto body = why + "\n";
    HttpReply reply (status);

    if (allow != nullptr)
        reply.header ("Allow", allow);

    return reply.header ("Content-Type", "text/plain; charset=utf-8")
               .contentLength ((int64_t) body.getNumBytesAsUTF8())
               .closes()
               .anyOrigin()
               .text() + body;
}

juce::String optionsReply()
{
    return HttpReply ("204 No Content")
        .anyOrigin()
        .header ("Access-Control-Allow-Methods", "POST, DELETE, PATCH, OPTIONS")
        .header ("Access-Control-Allow-Headers", "Content-Type, If-Match")
        .header ("Accept-Post", "application/sdp")
        .contentLength (0)
        .closes()
        .text();
}

juce::String created (const std::string& answer, const std::string& peerId)
{
    const auto body = juce::String::fromUTF8 (answer.data(), (int) answer.size());

    return HttpReply ("201 Created")
        .header ("Content-Type", "application/sdp")
        .contentLength ((int64_t) body.getNumBytesAsUTF8())
        .header ("Location", juce::String (WhepEndpoint::path) + "/" + juce::String (peerId))
        .noCache()
        .closes()
        .anyOrigin()
        .header ("Access-Control-Expose-Headers", "Location")
        .text() + body;
}

bool isSdp (const juce::String& contentType)
{
    // Parameters such as a charset do not change what the body is.
    return contentType.upToFirstOccurrenceOf (";", false, false).trim().equalsIgnoreCase ("application/sdp");
}
} // namespace

WhepEndpoint::WhepEndpoint (WebRtcStreamer* w) : webRtc (w) {}

void WhepEndpoint::addTo (HttpRoutes& routes, WebRtcStreamer* webRtc)
{
    const HttpRoutes::Handler handler = [webRtc] (HttpRoutes::Exchange& exchange)
    {
        WhepEndpoint endpoint (webRtc);
        const auto reply = endpoint.reply (exchange.getRequest(), [&exchange] { return exchange.shouldStop(); });

        if (! endpoint.getMadePeerId().empty())
            exchange.made (endpoint.getMadePeerId());

        exchange.send (reply);
    };

    // Only an offer has a body worth reading; one over the limit is refused by
    // its length alone.
    routes.add ({ { "POST" }, path, HttpRoutes::Paths::exact, maxOfferBytes, HttpRoutes::Oversized::unread, handler });
    routes.add ({ {}, path, HttpRoutes::Paths::subtree, 0, {}, handler });
}

juce::String WhepEndpoint::reply (const HttpRequest& request, const std::function<bool()>& shouldStop)
{
    const auto& method = request.getMethod();

    if (method == "OPTIONS")
        return optionsReply();

    if (request.getPath() == path)
        return method == "POST" ? replyToOffer (request, shouldStop)
                                : refusal ("405 Method Not Allowed", "POST an SDP offer here.", "POST, OPTIONS");

    const auto peerId = request.getPath().fromFirstOccurrenceOf (juce::String (path) + "/", false, false).toStdString();

    if (method == "DELETE")
        return webRtc != nullptr && webRtc->closePeer (peerId) ? bare ("200 OK")
                                                               : refusal ("404 Not Found", "No such session.");

    // Every candidate of ours is in the answer already, and the player's are
    // learnt from its connectivity checks as they arrive, so trickled candidates
    // need no action. Players treat anything but 204 as fatal.
    if (method == "PATCH")
        return webRtc != nullptr && webRtc->hasPeer (peerId) ? bare ("204 No Content")
                                                             : refusal ("404 Not Found", "No such session.");

    return refusal ("405 Method Not Allowed", "DELETE ends this session.", "DELETE, PATCH, OPTIONS");
}

juce::String WhepEndpoint::replyToOffer (const HttpRequest& request, const std::function<bool()>& shouldStop)
{
    if (! isSdp (request.getContentType()))
        return refusal ("415 Unsupported Media Type", "Offers must be sent as application/sdp.");

    if (request.getContentLength() > maxOfferBytes)
        return refusal ("413 Content Too Large", "Offers must not be larger than " + juce::String (maxOfferBytes) + " bytes.");

    if (request.getBody().isEmpty())
        return refusal ("400 Bad Request", "The offer is empty.");

    if (webRtc == nullptr)
        return refusal ("503 Service Unavailable", "WebRTC is not available.");

    WebRtcStreamer::Answer answer;

    try
    {
        answer = webRtc->answerOffer (request.getBody().toStdString(), shouldStop);
    }
    catch (const std::exception&)
    {
        answer = {};
    }

    switch (answer.outcome)
    {
        case WebRtcStreamer::Answer::answered:
            madePeerId = answer.peerId;
            return created (answer.sdp, answer.peerId);

        case WebRtcStreamer::Answer::unusableOffer:
            return refusal ("400 Bad Request", "The offer cannot be answered: it needs an audio section with Opus.");

        case WebRtcStreamer::Answer::unavailable:
            break;
    }

    return unavailableReply();
}

juce::String WhepEndpoint::unavailableReply()
{
    return refusal ("503 Service Unavailable", "No WebRTC answer can be made now.");
}
