/*
 * Answers requests for the format, the transport position and a small status page, building each
 * body anew from atomics that other threads store into. The handlers registered by addTo() capture
 * this object, and it holds its listeners, WebRTC streamer and key guard by reference or pointer,
 * so all of them must outlive the serving of requests.
 */
#include "http/routes/InfoRoutes.h"
#include "http/server/HttpReply.h"
#include "http/guards/KeyGuard.h"
#include "fanout/Listeners.h"
#include "webrtc/WebRtcStreamer.h"

#include <charconv>

namespace
{
juce::String number (int value)
{
    return juce::String (value);
}

juce::String fixed3 (double value)
{
    // Locale-independent, rounded to nearest, like "%.3f" in the C locale.
    char text[64];
    // 12.3456 becomes 12.346. A value too long for the buffer, such as 1e60 with its 61 digits,
    // point and decimals, gives an error, and 0.000 keeps the JSON a number.
    const auto r = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, 3);
    return r.ec == std::errc() ? juce::String (text, (size_t) (r.ptr - text)) : juce::String ("0.000");
}

juce::String withBody (const char* contentType, const juce::String& body)
{
    // The length is counted in UTF-8 bytes, not characters, since bytes are what the client counts
    // off.
    return HttpReply ("200 OK")
        .header ("Content-Type", contentType)
        .contentLength ((int64_t) body.getNumBytesAsUTF8())
        .noCache()
        .closes()
        .anyOrigin()
        .text() + body;
}
} // namespace

InfoRoutes::InfoRoutes (Listeners& l, WebRtcStreamer* w, const KeyGuard& k) : listeners (l), webRtc (w), keys (k) {}

void InfoRoutes::addTo (HttpRoutes& routes)
{
    routes.add ({ {}, "/discover", HttpRoutes::Paths::exact, 0, {}, [this] (HttpRoutes::Exchange& exchange)
    {
        // The predicate lets the WebRTC check notice that the server is stopping. It refers to the
        // exchange, so it must not be kept beyond this call.
        exchange.send (withBody ("application/json", discoveryBody ([&exchange] { return exchange.shouldStop(); })));
    } });

    routes.add ({ {}, "/position", HttpRoutes::Paths::exact, 0, {}, [this] (HttpRoutes::Exchange& exchange)
    {
        exchange.send (withBody ("application/json", positionBody()));
    } });

    // A request line without a path (an empty one, or a peer that sent nothing
    // before its deadline) gets the page too.
    for (const auto* path : { "", "/", "/index.html" })
    {
        routes.add ({ {}, path, HttpRoutes::Paths::exact, 0, {}, [this] (HttpRoutes::Exchange& exchange)
        {
            // Who is asking decides whether the listener count appears, so the page is built per
            // request.
            const auto body = statusPageBody (keys.showsDetailsTo (exchange.getRequest()));
            exchange.send (HttpReply ("200 OK")
                               .header ("Content-Type", "text/html; charset=utf-8")
                               .contentLength ((int64_t) body.getNumBytesAsUTF8())
                               .closes()
                               .text() + body);
        } });
    }
}

void InfoRoutes::setFormat (Format format) noexcept
{
    // Each value is atomic by itself, not the three together: a request served between two stores
    // can see the new rate with the old channel count.
    sampleRate.store (format.sampleRate);
    channels.store (format.channels);
    bitrate.store (format.bitrateKbps);
}

juce::String InfoRoutes::discoveryBody (const std::function<bool()>& shouldStop) const
{
    // Only promise WebRTC when the engine has every element it needs.
    const bool webrtcWorks = webRtc == nullptr || webRtc->isAvailable (shouldStop);

    // The brace after the bitrate closes the format object, and the last piece closes the outer
    // one. When private mode is off the field is left out, not sent as false.
    return juce::String ("{\"service\":\"ovm-sparrow\",\"version\":\"0.2.0\",\"webrtc\":")
         + (webrtcWorks ? "true" : "false") + ",\"protocol\":2,"
           "\"stream\":\"/stream\",\"format\":{\"sampleRate\":" + number (sampleRate.load())
         + ",\"channels\":" + number (channels.load())
         + ",\"bitrate\":" + number (bitrate.load()) + "}"
         + (keys.isPrivate() ? ",\"private\":true}" : "}");
}

juce::String InfoRoutes::positionBody() const
{
    const bool isPlaying = transport.isPlaying();
    const double seconds = transport.getSeconds();
    // Playing at 12.3456 s gives {"playing":true,"position":12.346}.
    return juce::String ("{\"playing\":") + (isPlaying ? "true" : "false")
         + ",\"position\":" + fixed3 (seconds) + "}";
}

juce::String InfoRoutes::statusPageBody (bool withListeners) const
{
    const int rate = sampleRate.load();
    const int numChannels = channels.load();
    const int kbps = bitrate.load();
    // Without a lossless lane the pointer is null and only the first list counts.
    const int listenerCount = listeners.count() + (flacListeners != nullptr ? flacListeners->count() : 0);

    // Only numbers are put into this page, so nothing is escaped; a text value added here would
    // have to go through ListenRoutes::escapeHtml().
    return juce::String ("<!doctype html><html><head><meta charset=utf-8>"
                         "<title>VORNA</title>"
                         "<style>body{font:16px/1.5 -apple-system,system-ui,sans-serif;"
                         "max-width:36rem;margin:3rem auto;padding:0 1rem;color:#222}"
                         "code{background:#f3f3f3;padding:.1rem .35rem}</style>"
                         "</head><body><h1>VORNA</h1>"
                         "<p>Format: <strong>")
         + number (rate) + " Hz / " + number (numChannels) + "ch / " + number (kbps)
         + " kbps MP3</strong></p>"
         + (withListeners ? "<p>Listeners: <strong>" + number (listenerCount) + "</strong></p>" : juce::String())
         + "<p>Open <a href=\"/stream\">/stream</a> in VLC to test.</p>"
           "</body></html>";
}
