#include "OfferRoute.h"
#include "HttpReply.h"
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
                answer = webRtc->handleOffer (offer.toStdString(), [&exchange] { return exchange.shouldStop(); });
            }
            catch (const std::exception&)
            {
                answer.clear();
            }
        }

        if (answer.empty())
        {
            exchange.send (HttpReply ("503 Service Unavailable").anyOrigin().contentLength (0).closes().text());
            return;
        }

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
