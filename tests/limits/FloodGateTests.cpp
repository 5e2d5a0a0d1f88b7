// An address that goes on offering while it is told to wait: the rule that
// shuts it out (on explicit times), what counts as an offer, and the real
// server holding its offers back while its other requests, and every other
// address, are served as ever, each reply byte for byte what it would be.

#include "http/guards/FloodGate.h"
#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "webrtc/WebRtcStreamer.h"
#include "../support/LoopbackAliases.h"
#include "../support/TestClient.h"
#include "../support/TestNetwork.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <string>

using namespace test_client;

namespace
{
using GateClock = FloodGate::Clock;
using std::chrono::milliseconds;

TEST (FloodGate, RefusalsWithinOneWaitShutTheAddressUntilTheWaitIsOver)
{
    FloodGate gate;
    const auto t0 = GateClock::now();
    const auto at = [&] (int ms) { return t0 + milliseconds (ms); };

    // Refused offers, each told to come back a second later.
    for (int i = 0; i < FloodGate::strikesToShut - 1; ++i)
    {
        gate.offerRefused ("10.0.0.1", at (100 * i + 1000), at (100 * i));
        EXPECT_EQ (gate.msUntilOpen ("10.0.0.1", at (100 * i + 1)), 0) << "shut after " << i + 1 << " refusals";
    }

    const int last = 100 * (FloodGate::strikesToShut - 1);
    gate.offerRefused ("10.0.0.1", at (last + 1000), at (last));
    EXPECT_EQ (gate.msUntilOpen ("10.0.0.1", at (last)), 1000) << "open until the last wait it was told is over";
    EXPECT_EQ (gate.msUntilOpen ("10.0.0.1", at (last + 999)), 1);
    EXPECT_EQ (gate.msUntilOpen ("10.0.0.2", at (last)), 0) << "another address is not touched";
    EXPECT_EQ (gate.msUntilOpen ("10.0.0.1", at (last + 1000)), 0) << "the wait is over";

    // A refusal after the wait starts a new one, from no strikes.
    gate.offerRefused ("10.0.0.1", at (last + 3000), at (last + 2000));
    EXPECT_EQ (gate.msUntilOpen ("10.0.0.1", at (last + 2001)), 0);

    // Refusals a wait apart never add up: a client that waits as told.
    FloodGate patient;

    for (int i = 0; i < 20; ++i)
        patient.offerRefused ("10.0.0.3", at (1000 * i + 1000), at (1000 * i));

    EXPECT_EQ (patient.msUntilOpen ("10.0.0.3", at (19000)), 0);
}

TEST (FloodGate, OnlyOffersAreHeldBack)
{
    const struct
    {
        const char* method;
        const char* path;
        bool offer;
    } cases[] = {
        { "POST", "/whep", true },
        { "POST", "/webrtc/offer", true },
        { "GET", "/webrtc/offer", true }, // the route takes any method, and so its guard
        { "OPTIONS", "/webrtc/offer", false },
        { "OPTIONS", "/whep", false },
        { "DELETE", "/whep/0123abcd", false }, // a hang-up
        { "PATCH", "/whep/0123abcd", false },
        { "GET", "/whep", false },
        { "POST", "/whep/0123abcd", false },
        { "POST", "/notes", false },
        { "GET", "/discover", false },
        { "GET", "/stream", false },
        { "POST", "/whepx", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (FloodGate::isOffer (c.method, c.path), c.offer) << c.method << " " << c.path;
}

//==============================================================================
constexpr const char* kFlooder = "10.77.0.70";
constexpr const char* kOther = "10.77.0.71";

// An offer the WHEP endpoint refuses for its type once it has a token: no
// pipeline is built for it, and its address's rate is spent all the same.
const std::string kOffer = "POST /whep HTTP/1.1\r\nHost: 10.77.0.1\r\nContent-Length: 0\r\n\r\n";
const std::string kDiscover = "GET /discover HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n";
const std::string kHangUp = "DELETE /whep/0123456789abcdef HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n";

const std::string kTooFast = "HTTP/1.1 503 Service Unavailable\r\n"
                             "Content-Type: text/plain\r\n"
                             "Content-Length: 35\r\n"
                             "Retry-After: 1\r\n"
                             "Connection: close\r\n"
                             "Access-Control-Allow-Origin: *\r\n"
                             "\r\n"
                             "Too many offers from this address.\n";

std::string readToEnd (int fd, int timeoutMs)
{
    std::string reply;
    const auto t0 = Clock::now();

    while (msSince (t0) < timeoutMs)
    {
        pollfd p { fd, POLLIN, 0 };

        if (::poll (&p, 1, 20) <= 0)
            continue;

        char buffer[4096];
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

        if (n <= 0)
            break;

        reply.append (buffer, (size_t) n);
    }

    return reply;
}

/** A request from source whose reply is read later (or never). */
int sendFrom (const char* source, const std::string& request)
{
    const int fd = connectFrom (source);

    if (fd >= 0)
        ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);

    return fd;
}

std::string exchangeFrom (const char* source, const std::string& request)
{
    const int fd = sendFrom (source, request);

    if (fd < 0)
        return "(no connection)";

    auto reply = readToEnd (fd, 10000);
    ::close (fd);
    return reply;
}

struct FloodGateServer : ::testing::Test
{
    Listeners listeners;
    WebRtcStreamer webRtc;
    HttpServer server { listeners, &webRtc };
    LoopbackAliases aliases { { kFlooder, kOther } };

    void SetUp() override
    {
        ASSERT_TRUE (inTestNetwork());
        ASSERT_TRUE (aliases.added()) << "cannot add the test's addresses: run as root inside scripts/offline-net";
        ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override { server.stop(); }

    /** Offers from the flooder, one after the other, until one is held back
        (left unanswered, its descriptor returned); every reply meanwhile is
        the route's own or the rate's refusal. -1 if none is held. */
    int offerUntilHeldBack (const std::string& routeReply)
    {
        for (int i = 0; i < 200; ++i)
        {
            const auto before = server.getOffersHeldBack();
            const int fd = sendFrom (kFlooder, kOffer);

            if (fd < 0)
                return -1;

            for (int w = 0; w < 250 && server.getOffersHeldBack() == before; ++w)
            {
                pollfd p { fd, POLLIN, 0 };

                if (::poll (&p, 1, 20) > 0)
                    break; // answered
            }

            if (server.getOffersHeldBack() > before)
                return fd;

            const auto reply = readToEnd (fd, 10000);
            ::close (fd);

            if (reply != routeReply && reply != kTooFast)
            {
                ADD_FAILURE() << "offer " << i << " got:\n" << reply;
                return -1;
            }
        }

        return -1;
    }
};
} // namespace

TEST_F (FloodGateServer, AnAddressOfferingInALoopIsHeldBackWhileItsOtherRequestsAndOtherAddressesAreServed)
{
    // What each request gets where no gate can reach it: loopback is exempt.
    const auto routeReply = exchange (kOffer);
    const auto discoverReply = exchange (kDiscover);
    const auto hangUpReply = exchange (kHangUp);
    ASSERT_EQ (routeReply.substr (0, 37), "HTTP/1.1 415 Unsupported Media Type\r\n");
    ASSERT_EQ (discoverReply.substr (0, 17), "HTTP/1.1 200 OK\r\n");
    ASSERT_EQ (hangUpReply.substr (0, 24), "HTTP/1.1 404 Not Found\r\n");

    // A round is judged only if the gate stayed shut all through it: an offer
    // held back before its checks and another after them. Either is held
    // only while the gate is shut, and a gate once open shuts again only
    // after more refusals than the round makes; on a busy machine a round
    // may outlast the wait, and is run again.
    bool judged = false;

    for (int round = 0; round < 8 && ! judged; ++round)
    {
        const int first = offerUntilHeldBack (routeReply);
        ASSERT_GE (first, 0) << "the flooder's offers were never held back";
        const auto heldBefore = server.getOffersHeldBack();

        const auto discover = exchangeFrom (kFlooder, kDiscover);
        const auto hangUp = exchangeFrom (kFlooder, kHangUp);
        const auto otherOffer = exchangeFrom (kOther, kOffer);
        const auto heldAfter = server.getOffersHeldBack();

        const int second = sendFrom (kFlooder, kOffer);

        for (int w = 0; w < 250 && server.getOffersHeldBack() == heldAfter; ++w)
        {
            pollfd p { second, POLLIN, 0 };

            if (::poll (&p, 1, 20) > 0)
                break;
        }

        judged = server.getOffersHeldBack() > heldAfter;

        // Whatever the round, every request was answered as without the gate.
        EXPECT_EQ (discover, discoverReply) << "the flooder's /discover";
        EXPECT_EQ (hangUp, hangUpReply) << "the flooder's hang-up";
        EXPECT_EQ (otherOffer, routeReply) << "an offer from another address";

        // Only the flooder's offers are ever held, in any round; a judged
        // round shows that the gate was shut while these were asked.
        EXPECT_EQ (heldAfter, heldBefore) << "a request that is no offer, or another address's offer, was held back";

        // The held offers are served once the wait is over, as any other.
        for (const int fd : { first, second })
        {
            const auto reply = readToEnd (fd, 10000);
            ::close (fd);
            EXPECT_TRUE (reply == routeReply || reply == kTooFast) << "a held offer got:\n" << reply;
        }
    }

    EXPECT_TRUE (judged) << "no round ran inside one wait";
}
