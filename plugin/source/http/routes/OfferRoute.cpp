/*
 * Passes the request body to the WebRTC engine as an SDP offer, waits for the answer on the
 * calling thread and sends it back, with every failure ending in the same empty 503.
 */
#include "http/routes/OfferRoute.h"
#include "http/server/HttpReply.h"
#include "webrtc/WebRtcStreamer.h"

void OfferRoute::addTo (HttpRoutes& routes, WebRtcStreamer* webRtc)
{
    routes.add ({ {}, "/webrtc/offer", HttpRoutes::Paths::exact, maxOfferBytes, HttpRoutes::Oversized::cut,
                  [webRtc] (HttpRoutes::Exchange& exchange)
    {
        const auto& offer = exchange.getRequest().getBody();
        std::string answer;

        if (webRtc != nullptr && offer.isNotEmpty())
        {
            try
            {
                // The engine polls the lambda while it waits, so a stopping server can end the
                // wait; it borrows the exchange, which lives only for this request.
                auto made = webRtc->answerOffer (offer.toStdString(), [&exchange] { return exchange.shouldStop(); },
                                                 exchange.checkedAt());
                answer = std::move (made.sdp);

                // Only an offer that got an answer reports its peer id to the exchange.
                if (! answer.empty())
                    exchange.made (made.peerId);
            }
            catch (const std::exception&)
            {
                // Also drops an answer already stored if reporting the peer threw.
                answer.clear();
            }
        }

        if (answer.empty())
        {
            exchange.send (unavailableReply());
            return;
        }

        // The length is counted on the converted string, since those are the bytes sent.
        const auto body = juce::String::fromUTF8 (answer.data(), (int) answer.size());
        exchange.send (HttpReply ("200 OK")
                           .header ("Content-Type", "application/sdp")
                           .contentLength ((int64_t) body.getNumBytesAsUTF8())
                           .noCache()
                           .closes()
                           .anyOrigin()
                           .text() + body);
    } });
}

juce::String OfferRoute::unavailableReply()
{
    return HttpReply ("503 Service Unavailable").anyOrigin().contentLength (0).closes().text();
}
