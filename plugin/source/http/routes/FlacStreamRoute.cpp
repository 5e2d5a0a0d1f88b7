/*
 * Registers the handler that opens a lossless stream: reply head first, FLAC stream header next,
 * and then the socket goes to the listeners, which the handler holds by reference.
 */
#include "http/routes/FlacStreamRoute.h"
#include "http/server/HttpReply.h"
#include "fanout/Listeners.h"

void FlacStreamRoute::addTo (HttpRoutes& routes, Listeners& listeners)
{
    routes.add ({ {}, path, HttpRoutes::Paths::exact, 0, {}, [&listeners] (HttpRoutes::Exchange& exchange)
    {
        const auto& header = listeners.streamHeader();

        // The chain stops at the first failed send, so a half-greeted connection is closed below
        // and never joins the listeners.
        const bool headerSent = ! header.empty()
                             && exchange.send (HttpReply ("200 OK")
                                                   .header ("Content-Type", "audio/flac")
                                                   .noCache()
                                                   .closes()
                                                   .anyOrigin()
                                                   .text())
                             && exchange.send (header.data(), header.size());

        // No header: the lane's encoder could not be made for this format.
        if (header.empty())
            exchange.send (HttpReply ("503 Service Unavailable").contentLength (0).closes().text());

        // Taken on the 503 path too, so that closing it is decided here.
        auto socket = exchange.takeConnection();

        if (headerSent)
            listeners.add (std::move (socket), exchange.checkedAt());
        else
            socket->close();
    } });
}
