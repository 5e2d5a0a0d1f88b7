/*
 * Sends the MP3 response header on the request's connection, then moves the socket to the
 * listeners, so the HTTP side has no further part in the stream.
 */
#include "http/routes/StreamRoute.h"
#include "http/server/HttpReply.h"
#include "fanout/Listeners.h"

void StreamRoute::addTo (HttpRoutes& routes, Listeners& listeners, std::function<int()> bitrateKbps)
{
    // The listeners are held by reference and must outlive the routes; the bitrate function is
    // copied into the handler.
    const HttpRoutes::Handler handOver = [&listeners, bitrateKbps] (HttpRoutes::Exchange& exchange)
    {
        // No Content-Length is given, as the stream has no known end.
        const bool headerSent = exchange.send (HttpReply ("200 OK")
                                                   .header ("Content-Type", "audio/mpeg")
                                                   .noCache()
                                                   .closes()
                                                   .header ("icy-name", "VORNA")
                                                   .header ("icy-br", juce::String (bitrateKbps()))
                                                   .anyOrigin()
                                                   .text());

        // Taken even after a failed send, so this handler must then close it.
        auto socket = exchange.takeConnection();

        if (headerSent)
            listeners.add (std::move (socket), exchange.checkedAt());
        else
            socket->close();
    };

    for (const auto* path : { "/stream", "/stream.mp3" })
        routes.add ({ {}, path, HttpRoutes::Paths::exact, 0, {}, handOver });
}
