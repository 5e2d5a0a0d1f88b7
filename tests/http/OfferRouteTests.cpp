// The offer route with the real WebRTC side behind it: the exact 200 and 503
// replies over a socket, and stop while an offer is being answered.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "../support/TestClient.h"
#include "webrtc/WebRtcStreamer.h"
#include "../support/PhoneOffer.h"
#include "../support/TestNetwork.h"
#include "../support/ElementCheckStall.h"
#include "../support/ProcessProbe.h"

#include <gtest/gtest.h>

#include <thread>

using namespace test_client;
using process_probe::eventually;

namespace
{
const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Content-Length: 0\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";

std::string post (const std::string& body)
{
    return "POST /webrtc/offer HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: "
         + std::to_string (body.size()) + "\r\n\r\n" + body;
}


struct OfferRoute : ::testing::Test
{
    WebRtcStreamer webRtc;
    Listeners listeners;
    HttpServer server { listeners, &webRtc };

    void SetUp() override
    {
        ASSERT_TRUE (inTestNetwork());
        ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override { server.stop(); }
};
} // namespace

TEST_F (OfferRoute, StopDoesNotWaitForAnOfferInProgress)
{
    // The engine is held before it can answer anything, so the offer is still
    // in progress when stop is called, and would stay so until the guard lets
    // go: a server that waited for it would take that long and answer 200.
    ElementCheckStall stall (15000);
    TestClient phone;
    ASSERT_TRUE (phone.connect());
    phone.send (post (kPhoneOffer));
    ASSERT_TRUE (eventually ([&] { return unreadByServer (phone) == 0; }, 10000))
        << "the server never read the offer";

    pollfd p { phone.fd, POLLIN, 0 };
    ASSERT_EQ (::poll (&p, 1, 100), 0) << "the offer was answered before the stop";

    const auto t0 = Clock::now();
    server.stop();
    const int took = msSince (t0);
    stall.release();

    bool closed = false;
    const auto reply = phone.readAll (5000, &closed);
    std::cout << "[ measured ] stop with an offer in progress: " << took << " ms" << std::endl;

    EXPECT_FALSE (server.isThreadRunning());
    EXPECT_LT (took, 5000) << "stop waited for the offer";
    EXPECT_TRUE (closed);
    EXPECT_TRUE (reply.empty() || reply == kUnavailable) << reply;
}

TEST_F (OfferRoute, AnAcceptedOfferGetsTheAnswerWithItsExactLength)
{
    // The first offer in a process loads GStreamer's plug-ins, which on a busy
    // machine (or under a sanitizer) can take longer than the streamer gives an
    // offer, and is then refused as it should be. This test is about the reply.
    webRtc.handleOffer (kPhoneOffer);

    const auto t0 = Clock::now();
    const auto reply = exchange (post (kPhoneOffer), 10000);
    std::cout << "[ measured ] offer answered over HTTP in " << msSince (t0) << " ms" << std::endl;

    const auto end = reply.find ("\r\n\r\n");
    ASSERT_NE (end, std::string::npos) << reply;
    const auto body = reply.substr (end + 4);

    EXPECT_EQ (reply.substr (0, end + 4), "HTTP/1.1 200 OK\r\n"
                                          "Content-Type: application/sdp\r\n"
                                          "Content-Length: " + std::to_string (body.size()) + "\r\n"
                                          "Cache-Control: no-cache, no-store\r\n"
                                          "Connection: close\r\n"
                                          "Access-Control-Allow-Origin: *\r\n"
                                          "\r\n");
    EXPECT_EQ (body.rfind ("v=0\r\n", 0), 0u) << body;
    EXPECT_NE (body.find ("a=sendonly"), std::string::npos) << body;
}

TEST_F (OfferRoute, RefusedOffersGetTheBare503)
{
    EXPECT_EQ (exchange (post ("this is no offer")), kUnavailable);
    EXPECT_EQ (exchange (post ("")), kUnavailable);
    EXPECT_EQ (exchange ("GET /webrtc/offer HTTP/1.1\r\n\r\n"), kUnavailable);
}
