// The /whep routes over real sockets, with the real WebRTC engine behind them:
// the replies byte for byte, the statuses of bad requests, hang-ups that take a
// listener out of the count at once, and nothing left behind by any of it.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "encoders/OpusStreamEncoder.h"
#include "webrtc/WebRtcStreamer.h"
#include "../support/TestClient.h"
#include "../support/TestNetwork.h"
#include "../support/ElementCheckStall.h"
#include "../support/AiortcPeer.h"
#include "../support/PhoneOffer.h"
#include "../support/ToneFeeder.h"
#include "../support/ProcessProbe.h"

#include <juce_core/juce_core.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <regex>
#include <utility>

using namespace test_client;
using namespace process_probe;

namespace
{
std::string replaced (std::string s, const std::string& from, const std::string& to)
{
    for (size_t pos = 0; (pos = s.find (from, pos)) != std::string::npos; pos += to.size())
        s.replace (pos, from.size(), to);

    return s;
}

std::string withoutLine (const std::string& sdp, const std::string& prefix)
{
    std::string out;

    for (size_t pos = 0; pos < sdp.size();)
    {
        auto end = sdp.find ("\r\n", pos);
        end = end == std::string::npos ? sdp.size() : end + 2;

        if (sdp.compare (pos, prefix.size(), prefix) != 0)
            out += sdp.substr (pos, end - pos);

        pos = end;
    }

    return out;
}

std::string request (const std::string& method, const std::string& path, const std::string& headers = {},
                     const std::string& body = {})
{
    return method + " " + path + " HTTP/1.1\r\nHost: vorna\r\n" + headers
         + (body.empty() ? "" : "Content-Length: " + std::to_string (body.size()) + "\r\n") + "\r\n" + body;
}

std::string postOffer (const std::string& offer, const std::string& contentType = "application/sdp")
{
    return request ("POST", "/whep", "Content-Type: " + contentType + "\r\n", offer);
}

/** One reply, split into its header block and its body. */
struct Reply
{
    explicit Reply (const std::string& text)
    {
        const auto end = text.find ("\r\n\r\n");
        head = end == std::string::npos ? text : text.substr (0, end + 4);
        body = end == std::string::npos ? "" : text.substr (end + 4);
    }

    std::string status() const { return head.substr (0, head.find ("\r\n")); }

    /** The value of a header, or "<none>". */
    std::string header (const std::string& name) const
    {
        const auto at = head.find ("\r\n" + name + ": ");

        if (at == std::string::npos)
            return "<none>";

        const auto start = at + name.size() + 4;
        return head.substr (start, head.find ("\r\n", start) - start);
    }

    /** The session id of a 201's Location. */
    std::string sessionId() const
    {
        const auto location = header ("Location");
        return location.rfind ("/whep/", 0) == 0 ? location.substr (6) : std::string();
    }

    std::string head, body;
};

Reply ask (const std::string& bytes, int timeoutMs = 10000)
{
    return Reply (exchange (bytes, timeoutMs));
}

/** An aiortc listener that POSTs its offer to /whep. */
struct WhepListener : AiortcPeer
{
    /** POSTs the offer and hands the answer over; the session id, or empty. */
    std::string join()
    {
        const Reply reply = ask (postOffer (offer()));

        if (reply.status() != "HTTP/1.1 201 Created")
        {
            std::cout << "the WHEP offer got " << reply.status() << std::endl;
            return {};
        }

        answer (reply.body);
        return reply.sessionId();
    }

    int frames() { return (int) report()["frames"]; }
};

struct WhepRoute : ::testing::Test
{
    WebRtcStreamer webRtc;
    Listeners listeners;
    HttpServer server { listeners, &webRtc };
    unsigned long lastWarmUpSsrc = 0;

    void SetUp() override
    {
        ASSERT_TRUE (inTestNetwork());
        ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override { server.stop(); }

    /** Sessions made and ended, so that GStreamer's plug-ins are loaded and its
        shared threads exist before anything is timed or counted. The first
        offer in a process can take longer than an offer is given on a busy
        machine, and is then refused as it should be, still taking its SSRC:
        the last answer's SSRC is kept as the point the sequence goes on from. */
    void warmUp()
    {
        int made = 0;
        static const std::regex ssrcLine ("\r\na=ssrc:([0-9]+) cname:ovm\r\n");

        for (int tries = 0; made < 3 && tries < 20; ++tries)
        {
            const auto reply = ask (postOffer (kPhoneOffer));

            if (reply.status() == "HTTP/1.1 201 Created")
            {
                ++made;
                std::smatch m;
                ASSERT_TRUE (std::regex_search (reply.body, m, ssrcLine)) << reply.body;
                lastWarmUpSsrc = std::stoul (m[1].str());
                ASSERT_EQ (ask (request ("DELETE", "/whep/" + reply.sessionId())).status(), "HTTP/1.1 200 OK");
            }
        }

        ASSERT_EQ (made, 3) << "the engine answers no offer";
    }
};

const std::regex kSessionId ("[0-9a-f]{32}");
} // namespace

TEST_F (WhepRoute, AnOfferMakesASessionThatOnlyItsDeleteEnds)
{
    warmUp();
    const auto t0 = Clock::now();
    const auto first = ask (postOffer (kPhoneOffer));
    std::cout << "[ measured ] WHEP offer answered over HTTP in " << msSince (t0) << " ms" << std::endl;

    const auto id = first.sessionId();
    ASSERT_TRUE (std::regex_match (id, kSessionId)) << first.head;
    EXPECT_EQ (first.head, "HTTP/1.1 201 Created\r\n"
                           "Content-Type: application/sdp\r\n"
                           "Content-Length: " + std::to_string (first.body.size()) + "\r\n"
                           "Location: /whep/" + id + "\r\n"
                           "Cache-Control: no-cache, no-store\r\n"
                           "Connection: close\r\n"
                           "Access-Control-Allow-Origin: *\r\n"
                           "Access-Control-Expose-Headers: Location\r\n"
                           "\r\n");

    // The same answer as /webrtc/offer gives: the next SSRC of the sequence
    // (the one after the warm-up's last), our track identity, and a host candidate.
    const auto ssrc = [this] (unsigned long step) { return "a=ssrc:" + std::to_string (lastWarmUpSsrc + step); };
    ASSERT_GE (lastWarmUpSsrc, 44u) << "the sequence starts at 42, and three warm-up sessions were made";

    for (const auto& line : { "\r\n" + ssrc (1) + " cname:ovm\r\n", "\r\n" + ssrc (1) + " msid:ovm-stream ovm\r\n",
                              std::string ("\r\na=sendonly\r\n"), std::string ("\r\na=rtpmap:111 opus/48000/2\r\n"),
                              std::string (" typ host") })
        EXPECT_NE (first.body.find (line), std::string::npos) << line << "\n" << first.body;

    EXPECT_NE (first.body.find (std::string (" ") + kTestNetworkAddress + " "), std::string::npos) << first.body;

    // The phone's offer carries red over Opus: /whep keeps it, with its blocks
    // as the plug-in sends them; /webrtc/offer answers plain Opus.
    for (const auto& line : { std::string (" UDP/TLS/RTP/SAVPF 111 63\r\n"),
                              std::string ("\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111/111\r\n") })
        EXPECT_NE (first.body.find (line), std::string::npos) << line << "\n" << first.body;

    // Both routes take from one SSRC sequence, and every session has an id of its own.
    const Reply viaOfferRoute (exchange (request ("POST", "/webrtc/offer", "Content-Type: application/sdp\r\n", kPhoneOffer), 10000));
    EXPECT_NE (viaOfferRoute.body.find (ssrc (2) + " cname:ovm"), std::string::npos) << viaOfferRoute.head;
    EXPECT_EQ (viaOfferRoute.body.find ("red/"), std::string::npos) << viaOfferRoute.body;
    EXPECT_NE (viaOfferRoute.body.find (" UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos) << viaOfferRoute.body;
    const auto second = ask (postOffer (kPhoneOffer));
    EXPECT_NE (second.body.find (ssrc (3) + " cname:ovm"), std::string::npos) << second.head;
    ASSERT_TRUE (std::regex_match (second.sessionId(), kSessionId)) << second.head;
    EXPECT_NE (second.sessionId(), id);

    const std::string cors = "Access-Control-Allow-Origin: *\r\n";
    const std::string closes = "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string options = "HTTP/1.1 204 No Content\r\n" + cors
                              + "Access-Control-Allow-Methods: POST, DELETE, PATCH, OPTIONS\r\n"
                                "Access-Control-Allow-Headers: Content-Type, If-Match\r\n"
                                "Accept-Post: application/sdp\r\n" + closes;

    EXPECT_EQ (exchange (request ("OPTIONS", "/whep")), options);
    EXPECT_EQ (exchange (request ("OPTIONS", "/whep/" + id)), options);
    EXPECT_EQ (exchange (request ("PATCH", "/whep/" + id, "Content-Type: application/trickle-ice-sdpfrag\r\n",
                                  "a=ice-ufrag:Xq3b\r\na=ice-pwd:k7mJ0a5CwWcA8yvyZ3XbEiYz\r\na=end-of-candidates\r\n")),
               "HTTP/1.1 204 No Content\r\n" + cors + closes);

    // Ending one session leaves the other alone.
    EXPECT_EQ (exchange (request ("DELETE", "/whep/" + id)), "HTTP/1.1 200 OK\r\n" + cors + closes);
    EXPECT_EQ (ask (request ("DELETE", "/whep/" + id)).status(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (ask (request ("PATCH", "/whep/" + id)).status(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (ask (request ("PATCH", "/whep/" + second.sessionId(), "Content-Type: application/trickle-ice-sdpfrag\r\n")).status(),
               "HTTP/1.1 204 No Content");
    EXPECT_EQ (ask (request ("DELETE", "/whep/" + second.sessionId())).status(), "HTTP/1.1 200 OK");

    // The other routes' OPTIONS reply is not the WHEP one.
    EXPECT_EQ (exchange (request ("OPTIONS", "/webrtc/offer")),
               "HTTP/1.1 204 No Content\r\n" + cors + "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
               "Access-Control-Allow-Headers: Content-Type\r\n" + closes);
}

TEST_F (WhepRoute, BadRequestsGetTheirStatusAndChangeNothing)
{
    warmUp();

    // A listener stays connected throughout: nothing below may take it out of
    // the count or hang it up.
    ToneFeeder feeder (webRtc);
    WhepListener listener;
    const auto listening = listener.join();
    ASSERT_FALSE (listening.empty());
    ASSERT_TRUE (eventually ([&] { return webRtc.getConnectedPeerCount() == 1; }, 10000));

    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const int files = countOpenFiles();
    const int threads = countThreads();
    const auto names = threadNames();

    const std::string unknown (32, 'a');
    const struct { const char* name; std::string request; const char* status; } cases[] = {
        { "text/plain",                 postOffer (kPhoneOffer, "text/plain"),                                 "415 Unsupported Media Type" },
        { "JSON",                       postOffer ("{\"sdp\":\"v=0\"}", "application/json"),                   "415 Unsupported Media Type" },
        { "no content type",            request ("POST", "/whep", "", kPhoneOffer),                            "415 Unsupported Media Type" },
        { "type of a session update",   postOffer (kPhoneOffer, "application/trickle-ice-sdpfrag"),            "415 Unsupported Media Type" },
        { "over the size limit",        postOffer (kPhoneOffer + std::string (65537 - kPhoneOffer.size(), 'a')), "413 Content Too Large" },
        { "empty",                      request ("POST", "/whep", "Content-Type: application/sdp\r\n"),        "400 Bad Request" },
        { "not SDP",                    postOffer ("hello"),                                                    "400 Bad Request" },
        { "SDP without media",          postOffer ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"),        "400 Bad Request" },
        { "video only",                 postOffer (replaced (kPhoneOffer, "m=audio", "m=video")),              "400 Bad Request" },
        { "audio without Opus",         postOffer (replaced (kPhoneOffer, "opus/48000/2", "speex/48000")),     "400 Bad Request" },
        { "no fingerprint",             postOffer (withoutLine (kPhoneOffer, "a=fingerprint:")),               "400 Bad Request" },
        { "type in other case, with a parameter",
                                        request ("POST", "/whep", "content-TYPE: Application/SDP; charset=utf-8\r\n", "hello"),
                                                                                                                "400 Bad Request" },
        { "GET",                        request ("GET", "/whep"),                                               "405 Method Not Allowed" },
        { "POST to a session",          request ("POST", "/whep/" + listening, "Content-Type: application/sdp\r\n", kPhoneOffer),
                                                                                                                "405 Method Not Allowed" },
        { "DELETE without a session",   request ("DELETE", "/whep"),                                            "405 Method Not Allowed" },
        { "DELETE of an unknown id",    request ("DELETE", "/whep/" + unknown),                                 "404 Not Found" },
        { "DELETE of an empty id",      request ("DELETE", "/whep/"),                                           "404 Not Found" },
        { "DELETE of the id's prefix",  request ("DELETE", "/whep/" + listening.substr (0, 31)),               "404 Not Found" },
        { "DELETE below the id",        request ("DELETE", "/whep/" + listening + "/x"),                       "404 Not Found" },
        { "DELETE with a query",        request ("DELETE", "/whep/" + listening + "?x=1"),                     "404 Not Found" },
        { "PATCH of an unknown id",     request ("PATCH", "/whep/" + unknown),                                  "404 Not Found" },
    };

    for (const auto& c : cases)
    {
        const auto reply = ask (c.request);
        EXPECT_EQ (reply.status(), std::string ("HTTP/1.1 ") + c.status) << c.name;
        EXPECT_EQ (reply.header ("Access-Control-Allow-Origin"), "*") << c.name;
        EXPECT_EQ (reply.header ("Content-Length"), std::to_string (reply.body.size())) << c.name;
        EXPECT_EQ (reply.header ("Location"), "<none>") << c.name;
        EXPECT_EQ (webRtc.getConnectedPeerCount(), 1) << c.name;
    }

    EXPECT_TRUE (eventually ([&] { return countOpenFiles() <= files; }, 5000)) << countOpenFiles() << " vs " << files;
    EXPECT_TRUE (eventually ([&] { return countThreads() <= threads; }, 5000)) << countThreads() << " vs " << threads << ":" << threadNames() << "\nbefore:" << names;

    // Every refused offer took its SSRC and nothing else: the listener still
    // hears, and its session is still there to end.
    const int before = listener.frames();
    EXPECT_TRUE (eventually ([&] { return listener.frames() > before + 10; }, 2000));
    EXPECT_EQ (ask (request ("DELETE", "/whep/" + listening)).status(), "HTTP/1.1 200 OK");
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 0);
}

TEST_F (WhepRoute, ASessionUpdateIsTakenOnlyAsTrickledCandidates)
{
    warmUp();
    const auto session = ask (postOffer (kPhoneOffer));
    const auto id = session.sessionId();
    ASSERT_TRUE (std::regex_match (id, kSessionId)) << session.head;

    // The offer's credentials, a restart's new ones, and a trickled candidate.
    const std::string trickle = "application/trickle-ice-sdpfrag";
    const std::string offered = "a=ice-ufrag:Xq3b\r\na=ice-pwd:k7mJ0a5CwWcA8yvyZ3XbEiYz\r\n";
    const std::string candidate = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
                                  "a=candidate:1 1 udp 2113937151 10.77.0.9 50000 typ host\r\n";

    const struct { const char* name; std::string type, body; const char* status; } cases[] = {
        { "a candidate",                    trickle, candidate,                                                 "204 No Content" },
        { "the offer's credentials",        trickle, offered + candidate,                                       "204 No Content" },
        { "end of candidates",              trickle, offered + "a=end-of-candidates\r\n",                       "204 No Content" },
        { "nothing",                        trickle, "",                                                        "204 No Content" },
        { "type in other case, parameter",  "Application/Trickle-ICE-SDPFRAG; charset=utf-8", candidate,       "204 No Content" },
        { "ICE restart",                    trickle, "a=ice-ufrag:Zz9y\r\na=ice-pwd:Jq2b8Xo0sLm4Vt6Rk1Wn3Pc5\r\n" + candidate,
                                                                                                                "422 Unprocessable Content" },
        { "new ufrag only",                 trickle, "a=ice-ufrag:Zz9y\r\n" + candidate,                        "422 Unprocessable Content" },
        { "new pwd only",                   trickle, "a=ice-pwd:Jq2b8Xo0sLm4Vt6Rk1Wn3Pc5\r\n" + candidate,      "422 Unprocessable Content" },
        { "an SDP offer",                   "application/sdp", kPhoneOffer,                                     "415 Unsupported Media Type" },
        { "text/plain",                     "text/plain", candidate,                                            "415 Unsupported Media Type" },
        { "no content type",                "", candidate,                                                      "415 Unsupported Media Type" },
    };

    for (const auto& c : cases)
    {
        const auto reply = ask (request ("PATCH", "/whep/" + id, c.type.empty() ? "" : "Content-Type: " + c.type + "\r\n", c.body));
        EXPECT_EQ (reply.status(), std::string ("HTTP/1.1 ") + c.status) << c.name;
        EXPECT_EQ (reply.header ("Access-Control-Allow-Origin"), "*") << c.name;
        EXPECT_EQ (reply.header ("Content-Length"), std::to_string (reply.body.size())) << c.name;
        EXPECT_TRUE (webRtc.hasPeer (id)) << c.name; // a refused update leaves the session as it was
    }

    EXPECT_EQ (ask (request ("DELETE", "/whep/" + id)).status(), "HTTP/1.1 200 OK");
    EXPECT_EQ (ask (request ("PATCH", "/whep/" + id, "Content-Type: " + trickle + "\r\n", candidate)).status(),
               "HTTP/1.1 404 Not Found");
}

TEST_F (WhepRoute, AnEngineThatCannotAnswerGets503AndAnEndedSessionMakesRoom)
{
    // Offers answered but not connected yet are limited; at the limit the next
    // offer is refused, and ending a session makes room at once. (Unconnected
    // sessions also expire after some seconds, which makes room too, but not
    // within the few milliseconds between the requests below.)
    warmUp();
    std::vector<std::string> ids;

    for (;;)
    {
        const auto reply = ask (postOffer (kPhoneOffer));

        if (reply.status() != "HTTP/1.1 201 Created")
        {
            EXPECT_EQ (reply.status(), "HTTP/1.1 503 Service Unavailable");
            EXPECT_EQ (reply.header ("Retry-After"), "1");
            EXPECT_EQ (reply.header ("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ (reply.header ("Location"), "<none>");
            break;
        }

        ids.push_back (reply.sessionId());
        ASSERT_LE (ids.size(), 64u) << "no limit on unconnected sessions";
    }

    std::cout << "[ measured ] " << ids.size() << " unconnected sessions before the 503" << std::endl;
    EXPECT_GE (ids.size(), 4u);
    EXPECT_EQ (ask (postOffer (kPhoneOffer)).status(), "HTTP/1.1 503 Service Unavailable");

    EXPECT_EQ (ask (request ("DELETE", "/whep/" + ids.back())).status(), "HTTP/1.1 200 OK");
    const auto again = ask (postOffer (kPhoneOffer));
    EXPECT_EQ (again.status(), "HTTP/1.1 201 Created");
    ids.back() = again.sessionId();

    for (const auto& id : ids)
        ask (request ("DELETE", "/whep/" + id));

    EXPECT_EQ (webRtc.getConnectedPeerCount(), 0);
    EXPECT_EQ (ask (postOffer (kPhoneOffer)).status(), "HTTP/1.1 201 Created");
}

TEST_F (WhepRoute, DeleteTakesAListenerOutOfTheCountAtOnceAndOnlyOnce)
{
    warmUp();
    ToneFeeder feeder (webRtc);
    WhepListener first, second;
    const auto firstId = first.join();
    const auto secondId = second.join();
    ASSERT_FALSE (firstId.empty());
    ASSERT_FALSE (secondId.empty());
    ASSERT_TRUE (eventually ([&] { return webRtc.getConnectedPeerCount() == 2; }, 10000));
    ASSERT_TRUE (eventually ([&] { return first.frames() > 50; }, 5000));

    // Out of the count by the time the reply arrives: no waiting for DTLS or RTCP.
    const auto t0 = Clock::now();
    EXPECT_EQ (ask (request ("DELETE", "/whep/" + firstId)).status(), "HTTP/1.1 200 OK");
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 1);
    std::cout << "[ measured ] DELETE answered in " << msSince (t0) << " ms" << std::endl;

    // The engine hangs up on it: once what was on the way has arrived, its
    // audio stops for good, while the other's goes on. The late reports of its
    // closing connection take nothing more off the count.
    int heard = first.frames();
    EXPECT_TRUE (eventually ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        const int now = first.frames();
        return std::exchange (heard, now) == now;
    }, 5000)) << "the listener whose session ended still hears";

    const int otherHeard = second.frames();
    EXPECT_TRUE (eventually ([&] { return second.frames() > otherHeard + 50; }, 3000)) << "the other listener stopped hearing";
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 1);
    EXPECT_EQ (ask (request ("DELETE", "/whep/" + firstId)).status(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 1);

    // A listener that vanished is dropped by the engine on its own; its session
    // is gone with it, so a late DELETE finds nothing and takes nothing.
    second.kill();
    EXPECT_TRUE (eventually ([&] { return webRtc.getConnectedPeerCount() == 0; }, 20000));
    EXPECT_TRUE (eventually ([&] { return ! webRtc.hasPeer (secondId); }, 1000));
    EXPECT_EQ (ask (request ("DELETE", "/whep/" + secondId)).status(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (ask (request ("PATCH", "/whep/" + secondId)).status(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 0);
}

TEST_F (WhepRoute, FiftySessionsMadeAndEndedLeaveNothingBehind)
{
    warmUp();

    ToneFeeder feeder (webRtc);
    WhepListener listener;
    const auto listening = listener.join();
    ASSERT_FALSE (listening.empty());
    ASSERT_TRUE (eventually ([&] { return webRtc.getConnectedPeerCount() == 1; }, 10000));
    std::this_thread::sleep_for (std::chrono::milliseconds (500));

    const int files = countOpenFiles();
    const int threads = countThreads();
    const auto names = threadNames();
    const auto t0 = Clock::now();

    for (int i = 0; i < 50; ++i)
    {
        const auto reply = ask (postOffer (kPhoneOffer));
        ASSERT_EQ (reply.status(), "HTTP/1.1 201 Created") << "cycle " << i;
        ASSERT_EQ (ask (request ("DELETE", "/whep/" + reply.sessionId())).status(), "HTTP/1.1 200 OK") << "cycle " << i;
        ASSERT_EQ (webRtc.getConnectedPeerCount(), 1) << "cycle " << i;
    }

    std::cout << "[ measured ] 50 POST/DELETE cycles in " << msSince (t0) << " ms" << std::endl;
    EXPECT_TRUE (eventually ([&] { return countOpenFiles() <= files; }, 5000)) << countOpenFiles() << " vs " << files;
    EXPECT_TRUE (eventually ([&] { return countThreads() <= threads; }, 5000)) << countThreads() << " vs " << threads << ":" << threadNames() << "\nbefore:" << names;

    EXPECT_EQ (ask (request ("DELETE", "/whep/" + listening)).status(), "HTTP/1.1 200 OK");
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 0);
}

TEST_F (WhepRoute, StopDoesNotWaitForAnOfferBeingAnswered)
{
    // The engine is held before it can answer anything, so the offer is still
    // in progress when stop is called, and would stay so until the guard lets
    // go: a server that waited for it would take that long and answer 201.
    ElementCheckStall stall (15000);
    TestClient player;
    ASSERT_TRUE (player.connect());
    player.send (postOffer (kPhoneOffer));
    ASSERT_TRUE (eventually ([&] { return unreadByServer (player) == 0; }, 10000))
        << "the server never read the offer";

    pollfd p { player.fd, POLLIN, 0 };
    ASSERT_EQ (::poll (&p, 1, 100), 0) << "the offer was answered before the stop";

    const auto t0 = Clock::now();
    server.stop();
    const int took = msSince (t0);
    stall.release();

    bool closed = false;
    const auto reply = player.readAll (5000, &closed);
    std::cout << "[ measured ] stop with a WHEP offer in progress: " << took << " ms" << std::endl;

    EXPECT_FALSE (server.isThreadRunning());
    EXPECT_LT (took, 5000) << "stop waited for the offer";
    EXPECT_TRUE (closed);
    EXPECT_TRUE (reply.empty() || reply.rfind ("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) << reply;
}
