// Revocation under a flood: requests from four LAN addresses on every lane
// that makes a listener or a peer (/stream, /stream.flac, /whep,
// /webrtc/offer) are held one byte short of complete, and released just
// before private mode is turned on or the key is changed. Whatever was
// checked under the old mode or key must not outlive the switch: after each
// one no listener and no peer is left, so the speakers are free again.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "webrtc/WebRtcStreamer.h"
#include "../support/LoopbackAliases.h"
#include "../support/PhoneOffer.h"
#include "../support/TestClient.h"
#include "../support/TestNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace test_client;

namespace
{
constexpr int kAddresses = 4;
constexpr int kFirstHost = 60; // the phones come from 10.77.0.60 to 10.77.0.63
constexpr int kSwitchesOfEachKind = 20;
constexpr const char* kServer = "10.77.0.1";

std::string host (int i)
{
    return "10.77.0." + std::to_string (kFirstHost + i);
}

std::string keyNumber (int n)
{
    char digits[33];
    std::snprintf (digits, sizeof (digits), "%032x", n + 1);
    return digits;
}

enum class Lane { mp3, flac, whep, offer };
constexpr Lane kLanes[] = { Lane::mp3, Lane::flac, Lane::whep, Lane::offer };

const char* nameOf (Lane lane)
{
    switch (lane)
    {
        case Lane::mp3: return "/stream";
        case Lane::flac: return "/stream.flac";
        case Lane::whep: return "/whep";
        case Lane::offer: return "/webrtc/offer";
    }

    return "";
}

/** The whole request of one lane, with the key where the phone's app, a
    player or the page puts it (none while the service is open). */
std::string requestFor (Lane lane, const std::string& key)
{
    const auto query = key.empty() ? std::string() : "?key=" + key;
    const auto& offer = kMinimalPhoneOffer;

    switch (lane)
    {
        case Lane::mp3: return "GET /stream" + query + " HTTP/1.1\r\nHost: " + kServer + "\r\n\r\n";
        case Lane::flac: return "GET /stream.flac" + query + " HTTP/1.1\r\nHost: " + kServer + "\r\n\r\n";
        case Lane::whep:
            return std::string ("POST /whep HTTP/1.1\r\nHost: ") + kServer + "\r\n"
                 + (key.empty() ? "" : "Authorization: Bearer " + key + "\r\n")
                 + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string (offer.size()) + "\r\n\r\n" + offer;
        case Lane::offer:
            return "POST /webrtc/offer" + query + " HTTP/1.1\r\nHost: " + kServer
                 + "\r\nContent-Length: " + std::to_string (offer.size()) + "\r\n\r\n" + offer;
    }

    return {};
}

/** One request held one byte short of complete, from one of the addresses. */
struct Held
{
    Lane lane;
    int fd = -1;
    std::string request;
    std::string reply;

    ~Held()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool open (const std::string& source)
    {
        fd = connectFrom (source, kServer);

        if (fd < 0)
            return false;

        return ::send (fd, request.data(), request.size() - 1, MSG_NOSIGNAL) == (ssize_t) request.size() - 1;
    }

    void release() { ::send (fd, request.data() + request.size() - 1, 1, MSG_NOSIGNAL); }

    /** Reads until the reply's head is in (a stream goes on after it) or the
        server closes; an answer to an offer is read whole. */
    void settle (int timeoutMs)
    {
        const auto t0 = Clock::now();

        while (msSince (t0) < timeoutMs)
        {
            const bool streams = lane == Lane::mp3 || lane == Lane::flac;

            if (streams && reply.find ("\r\n\r\n") != std::string::npos)
                return;

            pollfd p { fd, POLLIN, 0 };

            if (::poll (&p, 1, 20) <= 0)
                continue;

            char buffer[4096];
            const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

            if (n <= 0)
                return;

            reply.append (buffer, (size_t) n);
        }
    }

};

struct RevocationRace : ::testing::Test
{
    Listeners mp3, flac;
    WebRtcStreamer webRtc;
    HttpServer server { mp3, &webRtc, &flac };
    LoopbackAliases phones { LoopbackAliases::range (kFirstHost, kAddresses) }; // invisible to ICE and the listen screen

    void SetUp() override
    {
        ASSERT_TRUE (inTestNetwork());
        ASSERT_TRUE (phones.added());

        flac.setStreamHeader ({ 'f', 'L', 'a', 'C' });
        ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));

        if (! webRtc.isAvailable())
            GTEST_SKIP() << "GStreamer lacks an element a peer needs";
    }

    void TearDown() override { server.stop(); }
};
} // namespace

// Every request of a round is checked under the mode and key before the
// switch: released, then the switch follows within a millisecond, so that
// their checks and their joining fall on both sides of it. Zero survivors is
// what must hold, whatever the timing; how many passed the key's check before
// the switch (rather than being refused for the old key) shows that the race
// was run.
TEST_F (RevocationRace, NothingCheckedBeforeASwitchOutlivesIt)
{
    std::mt19937 random (33);
    std::uniform_int_distribution<int> spinMicros (0, 1000);
    int keyCount = 0;
    int survivors = 0;
    int checkedBefore = 0;
    std::string failures;

    for (int round = 0; round < 2 * kSwitchesOfEachKind; ++round)
    {
        // Even rounds turn private mode on over an open service; odd ones
        // give the service a new key.
        const bool turnsOn = round % 2 == 0;
        std::string oldKey;

        if (turnsOn)
            server.setPrivateAccess (false, keyNumber (keyCount));
        else
            oldKey = keyNumber (keyCount);

        // Whatever the previous switch left is gone before this round starts.
        ASSERT_TRUE (mp3.count() == 0 && flac.count() == 0 && webRtc.getPeerCount() == 0) << "round " << round;

        std::vector<std::unique_ptr<Held>> held;

        for (int a = 0; a < kAddresses; ++a)
        {
            for (const auto lane : kLanes)
            {
                auto h = std::make_unique<Held>();
                h->lane = lane;
                h->request = requestFor (lane, oldKey);
                ASSERT_TRUE (h->open (host (a))) << nameOf (lane) << " from " << host (a);
                held.push_back (std::move (h));
            }
        }

        // The server has read every head but the last byte of each.
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

        for (auto& h : held)
            h->release();

        const auto t0 = Clock::now();
        const int spin = spinMicros (random);

        while (std::chrono::duration_cast<std::chrono::microseconds> (Clock::now() - t0).count() < spin)
        {
        }

        server.setPrivateAccess (true, keyNumber (++keyCount));

        for (auto& h : held)
        {
            h->settle (20000);

            // Not refused for its key: checked before the switch.
            if (! h->reply.empty() && h->reply.rfind ("HTTP/1.1 401", 0) != 0)
                ++checkedBefore;
        }

        // A batch of the fan-out, as the streaming thread sends every few
        // milliseconds: a listener the server has shut is dropped by it.
        mp3.send ({ 0xff, 0xfb, 0x90, 0x00 });
        flac.send ({ 0xff, 0xf8 });

        const int left[] = { mp3.count(), flac.count(), webRtc.getPeerCount() };
        const int roundSurvivors = left[0] + left[1] + left[2];

        if (roundSurvivors > 0)
            failures += "\n  " + std::string (turnsOn ? "private on" : "new key") + " (round " + std::to_string (round)
                      + "): " + std::to_string (left[0]) + " on /stream, " + std::to_string (left[1]) + " on /stream.flac, "
                      + std::to_string (left[2]) + " WebRTC peers";

        survivors += roundSurvivors;

        // Close whatever survived, so the next round starts clean.
        server.setPrivateAccess (true, keyNumber (++keyCount));
        held.clear();
    }

    std::cout << "requests checked before their switch: " << checkedBefore << " of "
              << 2 * kSwitchesOfEachKind * kAddresses * 4 << "; survivors: " << survivors << std::endl;
    EXPECT_EQ (survivors, 0) << "survived the switch:" << failures;
}
