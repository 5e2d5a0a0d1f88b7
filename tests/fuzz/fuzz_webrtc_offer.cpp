// The offer path: any body POSTed to /webrtc/offer, through the real server and
// the real WebRTC side. Every offer gets either a whole answer or the 503 block,
// an offer without an audio section always the 503; no crash and no leak.

#include "FuzzSupport.h"
#include "webrtc/WebRtcStreamer.h"

namespace
{
HttpServer* server = nullptr;
WebRtcStreamer* webRtc = nullptr;

const char* const k503 = "HTTP/1.1 503 Service Unavailable\r\n"
                         "Access-Control-Allow-Origin: *\r\n"
                         "Content-Length: 0\r\n"
                         "Connection: close\r\n"
                         "\r\n";
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static WebRtcStreamer streamer;
    webRtc = &streamer;
    server = &fuzz::startServer (webRtc);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    std::string request = "POST /webrtc/offer HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: "
                        + std::to_string (size) + "\r\n\r\n";
    request.append (reinterpret_cast<const char*> (data), size);

    const int threadsBefore = fuzz::threadCount();
    const auto reply = fuzz::exchange (*server, reinterpret_cast<const uint8_t*> (request.data()), request.size(), 10000);
    const std::string offer (reinterpret_cast<const char*> (data), size);

    fuzz::check (reply.complete, "a complete reply header");

    if (fuzz::statusLine (reply) == "HTTP/1.1 200 OK")
    {
        fuzz::check (offer.find ("m=audio") != std::string::npos, "an answer only for an audio offer");
        fuzz::check (reply.header.find ("Content-Type: application/sdp\r\n") != std::string::npos, "SDP answer");
        const auto at = reply.header.find ("Content-Length: ");
        fuzz::check (at != std::string::npos
                         && std::strtol (reply.header.c_str() + at + 16, nullptr, 10) == (long) reply.body.size(),
                     "Content-Length matches the answer");
        fuzz::check (reply.body.rfind ("v=0", 0) == 0, "the answer is SDP");
    }
    else
    {
        fuzz::check (reply.header == k503 && reply.body.empty(), "the 503 block and no body");
    }

    // Peers of accepted offers never connect; drop them so they cannot pile up.
    webRtc->close();
    fuzz::waitForThreads (threadsBefore, 3000);
    return 0;
}
