// A LAN the producer does not control: phones that ask for everything again,
// phones whose reports get lost, a process out of threads.

#include "../support/AiortcPeer.h"
#include "../support/ToneFeeder.h"
#include "../support/ProcessProbe.h"
#include "AudioStreamer.h"
#include "webrtc/RetransmitBudget.h"
#include "webrtc/WebRtcStreamer.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using namespace process_probe;

namespace
{
long long millisSince (std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t0).count();
}

/** The engine's first offer in a process loads GStreamer and makes the DTLS
    certificate, which on a busy machine can outlast an offer's time. */
void warmUp()
{
    static std::once_flag once;
    std::call_once (once, []
    {
        WebRtcStreamer warm;
        AiortcPeer peer;
        peer.connectTo (warm);
    });
}
} // namespace

//==============================================================================
// Requests arrive as (ms, sequence number); each row says which are answered.
TEST (RetransmitBudget, AnswersEachLossOnceAndNoMoreThanItsShare)
{
    struct Row
    {
        const char* what;
        std::vector<std::pair<int64_t, uint16_t>> requests;
        int answered;
    };

    std::vector<std::pair<int64_t, uint16_t>> burstOf40, flood, steady, wrapped;

    for (uint16_t i = 0; i < 40; ++i)
        burstOf40.push_back ({ 1000, i });

    // 512 packets asked for 50 times a second for 2 s.
    for (int64_t t = 0; t < 2000; t += 20)
        for (uint16_t i = 0; i < 512; ++i)
            flood.push_back ({ 5000 + t, (uint16_t) (60000 + i) }); // runs across the wrap of the sequence

    // A phone losing 8 % of 100 packets a second for 3 s.
    for (int i = 0; i < 24; ++i)
        steady.push_back ({ 125 * i, (uint16_t) (i * 12) });

    // The same slot of the store, a different packet.
    wrapped = { { 0, 7 }, { 10, 7 + 512 }, { 20, 7 } };

    const Row rows[] = {
        { "one loss", { { 0, 5 } }, 1 },
        { "the same loss twice in one NACK", { { 0, 5 }, { 0, 5 } }, 1 },
        { "asked again before a round trip", { { 0, 5 }, { 40, 5 } }, 1 },
        { "asked again after a round trip", { { 0, 5 }, { 100, 5 } }, 2 },
        { "a dropout of 40 packets: the burst goes", burstOf40, RetransmitBudget::burst },
        { "2 s of asking for 512 packets 50 times a second", flood, RetransmitBudget::burst + 2 * RetransmitBudget::packetsPerSecond },
        { "ordinary Wi-Fi loss: all of it", steady, 24 },
        { "another packet in the same slot", wrapped, 2 },
    };

    for (const auto& row : rows)
    {
        RetransmitBudget budget;
        int answered = 0;

        for (auto [ms, seq] : row.requests)
        {
            if (budget.mayResend (seq, ms))
            {
                budget.spend (seq, ms);
                ++answered;
            }
        }

        // The bucket refills continuously, so a flood's count may round either way.
        EXPECT_NEAR (answered, row.answered, 1) << row.what;
    }
}

//==============================================================================
// One phone asks for all 512 kept packets 50 times a second, and for those of
// another phone's SSRC too. Its resends stay within its share, and the other
// phone hears every packet of its own on time and nothing of the first.
TEST (HostileLan, ANackFloodIsCappedAndLeavesTheOtherPhoneAlone)
{
    warmUp();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);
    AiortcPeer flooder, bystander;

    ASSERT_FALSE (flooder.connectTo (streamer).empty());
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
    ASSERT_FALSE (bystander.connectTo (streamer).empty());
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 2; }, kPeerConnectMs));
    ASSERT_TRUE (eventually ([&] { return (int) flooder.report()["packets"] > 600 && (int) bystander.report()["packets"] > 100; }, 15000));

    const auto bystanderReport = bystander.report();
    const auto bystanderSsrc = (int) bystanderReport["ssrc"];
    const auto before = streamer.getRetransmissions();
    const auto t0 = std::chrono::steady_clock::now();

    // Its own track, then the other phone's by the other phone's numbers.
    const auto own = flooder.command ("{\"cmd\": \"nackflood\", \"seconds\": 4, \"rate\": 50}", "flooded", 30000);
    const auto ownMs = millisSince (t0);
    const auto flooderAfter = flooder.command ("{\"cmd\": \"arrivals\", \"seconds\": 2}", "maxgapms");
    const auto during = bystander.command ("{\"cmd\": \"arrivals\", \"seconds\": 4}", "maxgapms");
    const auto mid = streamer.getRetransmissions();

    const auto bystanderCopies = (int) bystander.command ("{\"cmd\": \"arrivals\"}", "maxgapms")["copies"];
    const auto bystanderLast = (int) bystander.report()["last"];
    const auto foreign = flooder.command ("{\"cmd\": \"nackflood\", \"seconds\": 2, \"rate\": 50, \"ssrc\": "
                                              + std::to_string (bystanderSsrc) + ", \"last\": " + std::to_string (bystanderLast) + "}",
                                          "flooded", 30000);
    const auto after = streamer.getRetransmissions();
    const auto bystanderAfter = bystander.command ("{\"cmd\": \"arrivals\", \"seconds\": 3}", "maxgapms");

    std::printf ("own flood: %d NACKs of 512 packets in %lld ms, %d copies arrived; engine resent %llu, refused %llu\n",
                 (int) own["flooded"], ownMs, (int) own["copies"], (unsigned long long) (mid.resent - before.resent),
                 (unsigned long long) (mid.refused - before.refused));
    std::printf ("bystander during the flood: %d packets, longest gap %.1f ms, %d missing\n", (int) during["window"],
                 (double) during["maxgapms"], (int) during["missing"]);
    std::printf ("flood naming the other phone's SSRC: %d NACKs; engine resent %llu, refused %llu\n",
                 (int) foreign["flooded"], (unsigned long long) (after.resent - mid.resent),
                 (unsigned long long) (after.refused - mid.refused));

    // The share: the burst, then 50 a second for as long as the flood lasted.
    const auto resent = (long long) (mid.resent - before.resent);
    const auto cap = RetransmitBudget::burst + RetransmitBudget::packetsPerSecond * (ownMs + 999) / 1000;
    EXPECT_GT ((int) own["flooded"], 100) << "the flood did not happen";
    EXPECT_GT (resent, RetransmitBudget::packetsPerSecond) << "nothing was answered: the test proves nothing";
    EXPECT_LE (resent, cap);
    EXPECT_LE ((int) own["copies"], resent) << "more copies arrived than the engine says it resent";
    EXPECT_GT ((int) own["copies"], resent / 2) << "the resends did not reach the phone";
    EXPECT_GT (mid.refused - before.refused, 10000u) << "the flood was not refused";

    // Resending old packets must not end the flooder's own stream either.
    EXPECT_GT ((int) flooderAfter["window"], 150) << juce::JSON::toString (flooderAfter);

    // The other phone: every packet of its own, none late, none of anyone else.
    EXPECT_GT ((int) during["window"], 300);
    EXPECT_EQ ((int) during["missing"], 0);
    EXPECT_LT ((double) during["maxgapms"], 500.0) << "hang guard: the bystander's packets stalled";

    // No request naming the other phone's SSRC is answered on the flooder's
    // connection, and the other phone gets no copies out of it.
    EXPECT_EQ (after.resent, mid.resent);
    EXPECT_EQ ((int) foreign["copies"], 0);
    const auto* ssrcs = foreign["ssrcs"].getArray();
    ASSERT_NE (ssrcs, nullptr);
    EXPECT_EQ (ssrcs->size(), 1) << juce::JSON::toString (foreign["ssrcs"]);
    EXPECT_EQ ((int) bystanderAfter["missing"], 0);
    EXPECT_EQ ((int) bystanderAfter["copies"], bystanderCopies) << "the other phone got resends it never asked for";
    const auto* bystanderSsrcs = bystanderAfter["ssrcs"].getArray();
    ASSERT_NE (bystanderSsrcs, nullptr);
    EXPECT_EQ (bystanderSsrcs->size(), 1);
}

//==============================================================================
// On lossy Wi-Fi a phone's receiver reports go missing while its ICE session,
// which sends a consent request every few seconds, goes on: it keeps listening
// and stays counted. Once it is gone for real, it leaves the count in time.
TEST (HostileLan, APhoneWhoseReportsAreLostStaysAndAVanishedOneLeaves)
{
    warmUp();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);
    AiortcPeer phone;

    ASSERT_FALSE (phone.connectTo (streamer).empty());
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
    ASSERT_FALSE (phone.command ("{\"cmd\": \"rtcp\", \"on\": false}", "rtcp")["rtcp"]);

    const auto t0 = std::chrono::steady_clock::now();
    bool alwaysCounted = true;

    while (millisSince (t0) < 20000)
    {
        alwaysCounted = alwaysCounted && streamer.getConnectedPeerCount() == 1;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    EXPECT_TRUE (alwaysCounted) << "a phone that only lost its reports was cut";
    const auto before = (int) phone.report()["packets"];
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    EXPECT_GT ((int) phone.report()["packets"], before + 50) << "the phone no longer gets the stream";

    phone.kill();
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 0; }, 15000));
    std::printf ("uncounted %lld ms after the phone vanished\n", millisSince (gone));
    EXPECT_GT (millisSince (gone), 3000) << "a short silence is not a hang-up";
}

//==============================================================================
namespace
{
/** In a child process: as a user that owns no other task, with room for
    exactly one thread beside the main one, the streaming thread starts and
    then cannot make the WebRTC engine's thread. Root is exempt from the
    limit, hence the change of user. */
void runStreamerWithoutSpareThreads()
{
    if (geteuid() == 0 && setresuid (54321, 54321, 54321) != 0)
        _exit (3);

    // The thread sanitizer starts a thread of its own with the process's
    // second one, which counts against the limit like any other.
#if defined(__SANITIZE_THREAD__)
    constexpr rlim_t threads = 3;
#else
    constexpr rlim_t threads = 2;
#endif
    rlimit limit { threads, threads };

    if (setrlimit (RLIMIT_NPROC, &limit) != 0)
        _exit (4);

    AudioStreamer streamer;
    streamer.setFormat (48000, 2);
    streamer.createRing (48000);

    if (! streamer.startThread())
        _exit (5);

    // The limit holds: no other thread can be made now.
    try
    {
        std::thread ([] {}).join();
        _exit (7);
    }
    catch (const std::system_error&) {}

    // The engine refuses offers instead of taking the process down.
    const bool refused = streamer.getWebRtc().handleOffer ("v=0\r\n").empty();
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    streamer.shutdown();
    _exit (refused ? 0 : 6);
}
} // namespace

TEST (HostileLanDeathTest, NoThreadForTheEngineEndsNothingButTheOffer)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (runStreamerWithoutSpareThreads(), ::testing::ExitedWithCode (0), "");
}
