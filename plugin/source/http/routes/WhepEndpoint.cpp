#include "http/routes/WhepEndpoint.h"
#include "http/server/HttpReply.h"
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

    // The engine refuses while it is full or busy, which passes within about a
    // second as unconnected sessions end: players wait that long, not their own
    // (often much longer) back-off.
    if (juce::String (status).startsWith ("503"))
        reply.header ("Retry-After", "1");

    return reply.header ("Content-Type", "text/plain; charset=utf-8")
               .contentLength ((int64_t) body.getNumBytesAsUTF8())
               .closes()
               .anyOrigin()
               .text() + body;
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

bool isOfType (const juce::String& contentType, const char* type)
{
    // Parameters such as a charset do not change what the body is.
    return contentType.upToFirstOccurrenceOf (";", false, false).trim().equalsIgnoreCase (type);
}

/** The value of the first a=NAME: line of an SDP text or fragment, or empty. */
juce::String attribute (const juce::String& sdp, const char* name)
{
    const auto prefix = juce::String ("a=") + name + ":";

    for (const auto& line : juce::StringArray::fromLines (sdp))
        if (line.startsWith (prefix))
            return line.substring (prefix.length()).trim();

    return {};
}
} // namespace

WhepEndpoint::WhepEndpoint (WebRtcStreamer* w) : webRtc (w) {}

juce::String WhepEndpoint::optionsReply (bool allowsAuthorization)
{
    return HttpReply ("204 No Content")
        .anyOrigin()
        .header ("Access-Control-Allow-Methods", "POST, DELETE, PATCH, OPTIONS")
        .header ("Access-Control-Allow-Headers", allowsAuthorization ? "Content-Type, If-Match, Authorization"
                                                                     : "Content-Type, If-Match")
        .header ("Accept-Post", "application/sdp")
        .contentLength (0)
        .closes()
        .text();
}

void WhepEndpoint::addTo (HttpRoutes& routes)
{
    const HttpRoutes::Handler handler = [this] (HttpRoutes::Exchange& exchange)
    {
        std::string made;
        const auto stop = [&exchange] { return exchange.shouldStop(); };
        const auto text = reply (exchange.getRequest(), stop, made, exchange.checkedAt());

        if (! made.empty())
            exchange.made (made);

        exchange.send (text);
    };

    // Only an offer and a session update have a body worth reading; an offer
    // over the limit is refused by its length alone.
    routes.add ({ { "POST" }, path, HttpRoutes::Paths::exact, maxOfferBytes, HttpRoutes::Oversized::unread, handler });
    routes.add ({ { "PATCH" }, path, HttpRoutes::Paths::subtree, maxUpdateBytes, HttpRoutes::Oversized::cut, handler });
    routes.add ({ {}, path, HttpRoutes::Paths::subtree, 0, {}, handler });
}

juce::String WhepEndpoint::reply (const HttpRequest& request, const std::function<bool()>& shouldStop)
{
    std::string made;
    return reply (request, shouldStop, made);
}

juce::String WhepEndpoint::reply (const HttpRequest& request, const std::function<bool()>& shouldStop, std::string& madePeerId,
                                  AccessGeneration checkedAt)
{
    const auto& method = request.getMethod();

    if (method == "OPTIONS")
        return optionsReply (false);

    if (request.getPath() == path)
        return method == "POST" ? replyToOffer (request, shouldStop, madePeerId, checkedAt)
                                : refusal ("405 Method Not Allowed", "POST an SDP offer here.", "POST, OPTIONS");

    const auto peerId = request.getPath().fromFirstOccurrenceOf (juce::String (path) + "/", false, false).toStdString();

    if (method == "DELETE")
    {
        if (webRtc == nullptr || ! webRtc->closePeer (peerId))
            return refusal ("404 Not Found", "No such session.");

        const std::lock_guard<std::mutex> guard (lock);
        credentials.erase (peerId);
        return bare ("200 OK");
    }

    if (method == "PATCH")
        return replyToUpdate (request, peerId);

    return refusal ("405 Method Not Allowed", "DELETE ends this session.", "DELETE, PATCH, OPTIONS");
}

juce::String WhepEndpoint::replyToOffer (const HttpRequest& request, const std::function<bool()>& shouldStop,
                                         std::string& madePeerId, AccessGeneration checkedAt)
{
    if (! isOfType (request.getContentType(), "application/sdp"))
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
        answer = webRtc->answerOffer (request.getBody().toStdString(), shouldStop, checkedAt,
                                      WebRtcStreamer::redundancyIfOffered);
    }
    catch (const std::exception&)
    {
        answer = {};
    }

    switch (answer.outcome)
    {
        case WebRtcStreamer::Answer::answered:
        {
            const std::lock_guard<std::mutex> guard (lock);

            // Sessions that ended on their own (hung up, timed out) are
            // forgotten here, so the table holds only live ones.
            for (auto it = credentials.begin(); it != credentials.end();)
                it = webRtc->hasPeer (it->first) ? std::next (it) : credentials.erase (it);

            credentials[answer.peerId] = { attribute (request.getBody(), "ice-ufrag"), attribute (request.getBody(), "ice-pwd") };
            madePeerId = answer.peerId;
            return created (answer.sdp, answer.peerId);
        }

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

juce::String WhepEndpoint::replyToUpdate (const HttpRequest& request, const std::string& peerId)
{
    if (webRtc == nullptr || ! webRtc->hasPeer (peerId))
        return refusal ("404 Not Found", "No such session.");

    if (! isOfType (request.getContentType(), "application/trickle-ice-sdpfrag"))
        return refusal ("415 Unsupported Media Type", "Session updates must be sent as application/trickle-ice-sdpfrag.");

    // A fragment names the credentials of the ICE session it belongs to; other
    // ones than the offer's ask for a restart, which the engine cannot do.
    const auto ufrag = attribute (request.getBody(), "ice-ufrag");
    const auto pwd = attribute (request.getBody(), "ice-pwd");
    IceCredentials known;

    {
        const std::lock_guard<std::mutex> guard (lock);

        if (const auto found = credentials.find (peerId); found != credentials.end())
            known = found->second;
    }

    if ((ufrag.isNotEmpty() && ufrag != known.ufrag) || (pwd.isNotEmpty() && pwd != known.pwd))
        return refusal ("422 Unprocessable Content", "This session cannot restart ICE: start a new session.");

    // Every candidate of ours is in the answer already, and the player's are
    // learnt from its connectivity checks as they arrive, so trickled candidates
    // need no action. Players treat anything but 204 as fatal.
    return bare ("204 No Content");
}
