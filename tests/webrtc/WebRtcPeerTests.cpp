#include "encoders/OpusStreamEncoder.h"
#include "../support/AiortcPeer.h"
#include "../support/PhoneOffer.h"
#include "../support/ToneFeeder.h"
#include "../support/ProcessProbe.h"
#include "../TestSeams.h"
#include "webrtc/WebRtcStreamer.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace process_probe;

namespace
{
std::vector<std::string> linesOf (const std::string& sdp)
{
    std::vector<std::string> lines;
    juce::StringArray a;
    a.addLines (juce::String (sdp));

    for (auto& l : a)
        lines.push_back (l.toStdString());

    return lines;
}

bool hasLine (const std::string& sdp, const std::string& line)
{
    for (auto& l : linesOf (sdp))
        if (l == line)
            return true;

    return false;
}

int countLinesStarting (const std::string& sdp, const std::string& prefix)
{
    int n = 0;

    for (auto& l : linesOf (sdp))
        n += l.rfind (prefix, 0) == 0 ? 1 : 0;

    return n;
}

/** The phone's offer (tests/support/phone_offer.sdp), its media section named mid. */
std::string phoneOffer (const std::string& mid = "0")
{
    return mid == "0" ? kPhoneOffer : phoneOfferWithMid (mid);
}

std::string replaceAll (std::string s, const std::string& from, const std::string& to)
{
    for (size_t pos = 0; (pos = s.find (from, pos)) != std::string::npos; pos += to.size())
        s.replace (pos, from.size(), to);

    return s;
}

/** The connection address of each a=candidate line. */
std::vector<std::string> candidateAddresses (const std::string& sdp)
{
    std::vector<std::string> addresses;

    for (size_t pos = 0; (pos = sdp.find ("\na=candidate:", pos)) != std::string::npos; ++pos)
    {
        const auto end = sdp.find_first_of ("\r\n", pos + 1);
        std::istringstream fields (sdp.substr (pos + 1, end - pos - 1));
        std::string foundation, component, transport, priority, address;
        fields >> foundation >> component >> transport >> priority >> address;
        addresses.push_back (address);
    }

    return addresses;
}

long long millisSince (std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t0).count();
}

/** The first offer in a process loads GStreamer's plug-ins and makes the DTLS
    certificate. On a busy machine that alone can outlast the time the streamer
    gives an offer, which is then refused, as it should be. The tests about
    what comes after an answer start with that done, on a streamer of its own
    so that their SSRCs are unaffected. */
void warmUpWebRtc()
{
    static std::once_flag once;
    std::call_once (once, [] { WebRtcStreamer warm; warm.handleOffer (phoneOffer()); });
}

} // namespace

TEST (WebRtcStreamer, AnswerCarriesTheTrackIdentityAndHostCandidates)
{
    ASSERT_TRUE (inTestNetwork());
    warmUpWebRtc();
    WebRtcStreamer streamer;

    for (uint32_t ssrc : { 42u, 43u })
    {
        const auto t0 = std::chrono::steady_clock::now();
        const auto answer = streamer.handleOffer (phoneOffer());
        std::printf ("answer %u after %lld ms\n", ssrc, millisSince (t0));
        ASSERT_FALSE (answer.empty());

        const auto s = std::to_string (ssrc);
        const std::string expected[] = {
            "a=rtpmap:111 opus/48000/2",
            "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1",
            "a=ssrc:" + s + " cname:ovm",
            "a=ssrc:" + s + " msid:ovm-stream ovm",
            "a=msid:ovm-stream ovm",
            "a=sendonly",
            "a=mid:0",
        };

        for (auto& line : expected)
            EXPECT_TRUE (hasLine (answer, line)) << line << "\n" << answer;

        EXPECT_EQ (countLinesStarting (answer, "m="), 1);
        EXPECT_EQ (countLinesStarting (answer, "a=ssrc:"), 2);
        EXPECT_EQ (countLinesStarting (answer, "a=msid:"), 1);
        EXPECT_EQ (countLinesStarting (answer, "a=rtpmap:111 "), 1);
        EXPECT_EQ (countLinesStarting (answer, "a=fmtp:111 "), 1);
        EXPECT_NE (answer.find ("\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111"), std::string::npos) << answer;
        EXPECT_NE (answer.find (" typ host"), std::string::npos) << answer;

        // Peers are told only where they can reach the plug-in: here, the one
        // address of the test network.
        const auto addresses = candidateAddresses (answer);
        EXPECT_FALSE (addresses.empty()) << answer;

        for (auto& a : addresses)
            EXPECT_EQ (a, kTestNetworkAddress) << answer;
        EXPECT_EQ (answer.find ("OPUS"), std::string::npos);
    }

    EXPECT_EQ (streamer.getConnectedPeerCount(), 0);
}

TEST (WebRtcStreamer, AnswerKeepsTheOffersMediaId)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;

    for (std::string mid : { "1", "audio" })
    {
        const auto answer = streamer.handleOffer (phoneOffer (mid));
        EXPECT_TRUE (hasLine (answer, "a=mid:" + mid)) << answer;
        EXPECT_TRUE (hasLine (answer, "a=group:BUNDLE " + mid)) << answer;
    }
}

// Offers that cannot be answered give nothing; every one that got as far as
// taking an SSRC still uses it up.
TEST (WebRtcStreamer, RefusedOffersGiveNoAnswer)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;
    EXPECT_EQ (streamer.handleOffer (""), "");                                                      // takes no SSRC
    EXPECT_EQ (streamer.handleOffer ("hello"), "");                                                 // 42
    EXPECT_EQ (streamer.handleOffer (replaceAll (phoneOffer(), "opus/48000/2", "speex/48000")), ""); // 43
    const auto answer = streamer.handleOffer (phoneOffer());
    EXPECT_TRUE (hasLine (answer, "a=ssrc:44 cname:ovm")) << answer;
    EXPECT_EQ (streamer.getConnectedPeerCount(), 0);
}

TEST (WebRtcPeers, AiortcDecodesTheToneAndTheCountFollowsOpenAndClose)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);
    AiortcPeer first, second;

    // aiortc maps Opus to 96 and only decodes what arrives under that type.
    const auto answer = first.connectTo (streamer);
    ASSERT_FALSE (answer.empty());
    EXPECT_TRUE (hasLine (answer, "a=rtpmap:96 opus/48000/2")) << answer;
    EXPECT_TRUE (hasLine (answer, "a=fmtp:96 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1"));
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));

    ASSERT_FALSE (second.connectTo (streamer).empty());
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 2; }, kPeerConnectMs));

    // Sender reports go out every few seconds: wait until both listeners have
    // had one and a few seconds of audio, however long a busy machine takes.
    juce::var r1, r2;
    const auto heardEnough = [] (const juce::var& r)
    {
        const auto* ts = r["timestamps"].getArray();
        return (int) r["sr"] >= 1 && (int) r["frames"] > 300 && ts != nullptr && ts->size() > 10;
    };
    EXPECT_TRUE (eventually ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (250)); // each look is a round trip to both peers
        r1 = first.report();
        r2 = second.report();
        return heardEnough (r1) && heardEnough (r2);
    }, 30000));

    std::printf ("%s\n%s\n", juce::JSON::toString (r1, true).toRawUTF8(), juce::JSON::toString (r2, true).toRawUTF8());
    EXPECT_EQ ((int) r1["ssrc"], 42);
    EXPECT_EQ ((int) r2["ssrc"], 43);
    EXPECT_EQ ((int) r1["pt"], 96);

    for (auto* r : { &r1, &r2 })
    {
        EXPECT_GT ((int) (*r)["frames"], 300);
        EXPECT_NEAR ((double) (*r)["rms"], 16000.0 / 32768.0 / std::sqrt (2.0), 0.05);
        EXPECT_GE ((int) (*r)["sr"], 1);

        const auto* ts = (*r)["timestamps"].getArray();
        ASSERT_NE (ts, nullptr);
        ASSERT_GT (ts->size(), 10);

        for (int i = 1; i < ts->size(); ++i)
            EXPECT_EQ ((juce::int64) (*ts)[i] - (juce::int64) (*ts)[i - 1], 480);
    }

    // A packet lost on the way comes back from the store when the listener asks.
    first.send ("{\"cmd\": \"nack\"}");
    const auto nack = parseJsonLine (first.waitFor ("nacked", kPeerReplyMs));
    EXPECT_TRUE ((bool) nack["lost"]);
    EXPECT_EQ ((int) nack["before"], 0);
    EXPECT_EQ ((int) nack["after"], 1);

    // A listener that hangs up leaves the count at once.
    first.send ("{\"cmd\": \"close\"}");
    EXPECT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, 5000));

    const auto before = (int) second.report()["frames"];
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    EXPECT_GT ((int) second.report()["frames"], before + 20);
}

// Live packets reach SRTP without passing the RTP session that writes the
// RTCP, so every sender report must still say what was really sent: the
// packets and payload octets the phone has had by the time the report comes
// (a resend counted too), an RTP time that runs with the stream, and the
// wall clock.
TEST (WebRtcPeers, SenderReportsSayWhatWasSentAndRunWithTheStream)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);
    AiortcPeer phone;

    const auto answer = phone.connectTo (streamer);
    ASSERT_FALSE (answer.empty());
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));

    const auto reportsAfter = [&] (int count)
    {
        juce::var reports;
        eventually ([&]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            reports = phone.command ("{\"cmd\": \"reports\"}", "reports")["reports"];
            return reports.size() >= count;
        }, 60000);
        return reports;
    };

    // Two reports, then a resend, then two more.
    ASSERT_GE (reportsAfter (2).size(), 2);
    phone.send ("{\"cmd\": \"nack\"}");
    ASSERT_TRUE ((bool) parseJsonLine (phone.waitFor ("nacked", kPeerReplyMs))["after"]);
    const auto reports = reportsAfter (4);
    ASSERT_GE (reports.size(), 4);
    std::printf ("%s\n", juce::JSON::toString (reports, true).toRawUTF8());

    const auto signedDiff = [] (juce::int64 a, juce::int64 b) { return (juce::int64) (int32_t) (uint32_t) (a - b); };

    for (int i = 0; i < reports.size(); ++i)
    {
        const auto& r = reports[i];
        SCOPED_TRACE ("report " + std::to_string (i));
        EXPECT_EQ ((int) r["ssrc"], 42);

        // Counted as they are sent, so a report may only run ahead of what
        // arrived by the packets on their way; a resend counts, arrives as a
        // sequence number already lost once, and so adds one.
        const auto packets = (juce::int64) r["packets"] - (juce::int64) r["received"];
        EXPECT_GE (packets, 0);
        EXPECT_LE (packets, 4);
        const auto octets = (juce::int64) r["octets"] - (juce::int64) r["received_octets"];
        EXPECT_GE (octets, 0);
        EXPECT_LE (octets, 4 * 1500);

        // Within 50 ms of where the last packet puts the stream's clock.
        EXPECT_LE (std::abs (signedDiff ((juce::int64) r["rtp"], (juce::int64) r["expected_rtp"])), 2400);
        EXPECT_LT (std::abs ((double) r["ntp_unix"] - (double) r["wall"]), 1.0);

        if (i > 0)
        {
            const auto& p = reports[i - 1];
            const auto ntpTicks = ((double) r["ntp_unix"] - (double) p["ntp_unix"]) * 48000.0;
            EXPECT_NEAR ((double) signedDiff ((juce::int64) r["rtp"], (juce::int64) p["rtp"]), ntpTicks, 2400.0);
            EXPECT_GT ((juce::int64) r["packets"], (juce::int64) p["packets"]);
        }
    }

    EXPECT_GE ((juce::int64) reports[3]["packets"] - (juce::int64) reports[3]["received"], 1) << "the resend was not counted";
}

// A phone that disappears without a word (battery, tunnel) still leaves the
// count soon enough for the speakers to come back.
TEST (WebRtcPeers, VanishedListenerIsUncountedWithinFifteenSeconds)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);
    AiortcPeer peer;
    ASSERT_FALSE (peer.connectTo (streamer).empty());
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));

    peer.kill();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 0; }, 15000));
    std::printf ("uncounted %lld ms after the listener vanished\n", millisSince (t0));

    // A short silence is not a hang-up.
    EXPECT_GT (millisSince (t0), 3000);
}

TEST (WebRtcPeers, CloseIsQuickAndLeavesNoThreadsOrFilesBehind)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;

    auto cycle = [&] (int offers, AiortcPeer* listener)
    {
        for (int i = 0; i < offers; ++i)
            ASSERT_FALSE (streamer.handleOffer (phoneOffer()).empty());

        if (listener != nullptr)
        {
            ASSERT_FALSE (listener->connectTo (streamer).empty());
            ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
        }

        const auto t0 = std::chrono::steady_clock::now();
        streamer.close();
        const auto took = millisSince (t0);
        std::printf ("close() with %d peers: %lld ms\n", offers + (listener != nullptr ? 1 : 0), (long long) took);
        // close() only hands the pipelines over; how fast is a benchmark figure
        // (vorna-bench-close). This bound only tells a close that waits for a
        // pipeline to stop, or hangs, from one that returns.
        EXPECT_LT (took, 5000);
        EXPECT_EQ (streamer.getConnectedPeerCount(), 0);
    };

    {
        // GStreamer and GLib start some shared threads once per process.
        AiortcPeer listener;
        cycle (1, &listener);
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    const auto threads = countThreads();
    const auto files = countOpenFiles();

    {
        AiortcPeer listener;
        cycle (9, &listener);
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        EXPECT_EQ (streamer.getConnectedPeerCount(), 0); // late close reports do not count
    }

    EXPECT_TRUE (eventually ([&] { return countThreads() <= threads; }, 5000)) << countThreads() << " vs " << threads << threadNames();
    EXPECT_TRUE (eventually ([&] { return countOpenFiles() <= files; }, 5000)) << countOpenFiles() << " vs " << files;

    // The SSRC sequence goes on after a close.
    EXPECT_TRUE (hasLine (streamer.handleOffer (phoneOffer()), "a=ssrc:54 cname:ovm"));
}

// A listener that hung up is closed and released by the engine itself; nobody
// has to send another offer for that.
TEST (WebRtcPeers, AListenerThatHungUpIsReleasedWithoutAnotherOffer)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);

    {
        AiortcPeer warm; // GLib and GStreamer start shared threads once per process
        ASSERT_FALSE (warm.connectTo (streamer).empty());
        ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
        streamer.close();
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (2000));
    const auto base = countThreads();
    const auto files = countOpenFiles();

    {
        AiortcPeer peer;
        ASSERT_FALSE (peer.connectTo (streamer).empty());
        ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
        EXPECT_GT (countThreads(), base + 2) << "a connected peer runs threads of its own";

        peer.send ("{\"cmd\": \"close\"}");
        ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 0; }, 5000));
    } // the peer process and its pipes go too

    // GStreamer keeps up to two finished streaming threads idle in its pool.
    EXPECT_TRUE (eventually ([&] { return countThreads() <= base + 2; }, 5000)) << countThreads() << " vs " << base << threadNames();
    EXPECT_TRUE (eventually ([&] { return countOpenFiles() <= files; }, 5000)) << countOpenFiles() << " vs " << files;
}

// Offers whose peers never connect (a buggy phone retrying, a host on the LAN
// posting offers) must neither pile up threads and descriptors in the DAW nor
// lock real phones out for good: at most a handful wait at once, and each is
// closed once it has had its chance to connect.
TEST (WebRtcPeers, OffersThatNeverConnectAreCappedAndClosedAndARealPeerStillGetsIn)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);

    {
        AiortcPeer warm;
        ASSERT_FALSE (warm.connectTo (streamer).empty());
        ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
        streamer.close();
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (2000));
    const auto threads = countThreads();
    const auto files = countOpenFiles();

    // The flood: 200 offers with credentials nobody will ever answer to.
    const auto floodStart = std::chrono::steady_clock::now();
    std::atomic<int> answered { 0 };
    std::atomic<long long> floodMs { 0 };
    std::thread flood ([&]
    {
        for (int i = 0; i < 200; ++i)
            if (! streamer.handleOffer (phoneOffer()).empty())
                ++answered;

        floodMs = millisSince (floodStart);
    });

    // A real phone during the flood retries when refused, as the page does.
    auto phoneProcess = std::make_unique<AiortcPeer>();
    auto& phone = *phoneProcess;
    const auto offer = phone.offer();
    std::string answer;

    while (answer.empty() && millisSince (floodStart) < 20000)
    {
        answer = streamer.handleOffer (offer);

        if (answer.empty())
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
    }

    const auto answeredAfter = millisSince (floodStart);
    ASSERT_FALSE (answer.empty()) << "the phone was refused for 20 s";
    phone.answer (answer);
    EXPECT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, kPeerConnectMs));
    flood.join();

    // How many of the flood were answered depends on how fast they were: each
    // that never connects makes room again after its 10 s. The cap itself is
    // proven with offers held in progress (NoMoreThanSixteenOffersWaitAtOnce).
    std::printf ("flood of 200 offers: %d answered in %lld ms; the phone was answered after %lld ms\n",
                 answered.load(), floodMs.load(), answeredAfter);

    EXPECT_TRUE (eventually ([&] { return (int) phone.report()["frames"] > 0; }, 5000)) << "the phone hears nothing";

    phone.send ("{\"cmd\": \"close\"}");
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 0; }, 5000));
    phoneProcess.reset();

    // Every offer of the flood is closed 10 s after it was answered: all are
    // gone 10 s after the flood ended, and 5 s is the margin.
    const auto left = floodMs + 15000 - millisSince (floodStart);
    EXPECT_TRUE (eventually ([&] { return countThreads() <= threads + 2; }, (int) std::max (left, 1000LL)))
        << countThreads() << " vs " << threads << threadNames();
    EXPECT_TRUE (eventually ([&] { return countOpenFiles() <= files; }, 5000)) << countOpenFiles() << " vs " << files;
}

// At most 16 offers wait to connect at once, however slowly the machine answers
// them. An offer counts from the moment it is taken on, and one held in the
// middle of its negotiation never times out: while 16 are held, every further
// offer is refused, at once.
TEST (WebRtcPeers, NoMoreThanSixteenOffersWaitAtOnce)
{
    ASSERT_TRUE (inTestNetwork());
    WebRtcStreamer streamer;
    ASSERT_TRUE (streamer.isAvailable()); // the element check done, so no offer waits for it

    constexpr int kOffers = 24;

    struct Offer
    {
        bool held = false, done = false;
        WebRtcStreamer::Answer::Outcome outcome = WebRtcStreamer::Answer::unavailable;
    };

    std::mutex m;
    std::condition_variable cv;
    Offer offers[kOffers];
    bool go = false, release = false;

    // An offer asks its stop check on its own thread during every wait of its
    // negotiation: holding it there keeps the offer in progress. The hold ends
    // when the test says so, or after a minute should the test never get there.
    struct Release
    {
        std::mutex& m;
        std::condition_variable& cv;
        bool& release;
        ~Release() { { std::lock_guard<std::mutex> l (m); release = true; } cv.notify_all(); }
    };

    struct Join
    {
        std::vector<std::thread>& threads;
        ~Join() { for (auto& t : threads) t.join(); }
    };

    // Released before joined, on every way out of the test.
    std::vector<std::thread> threads;
    Join joinOnExit { threads };
    Release releaseOnExit { m, cv, release };

    for (int i = 0; i < kOffers; ++i)
        threads.emplace_back ([&, i]
        {
            {
                std::unique_lock<std::mutex> l (m);
                cv.wait (l, [&] { return go; });
            }

            const auto answer = streamer.answerOffer (phoneOffer(), [&, i]
            {
                std::unique_lock<std::mutex> l (m);

                if (! offers[i].held)
                {
                    offers[i].held = true;
                    cv.notify_all();
                }

                cv.wait_for (l, std::chrono::seconds (60), [&] { return release; });
                return false;
            });

            std::lock_guard<std::mutex> l (m);
            offers[i].done = true;
            offers[i].outcome = answer.outcome;
            cv.notify_all();
        });

    {
        std::lock_guard<std::mutex> l (m);
        go = true;
    }

    cv.notify_all();

    // Each offer is held in its negotiation, or was refused, or (if it never
    // had to wait for anything) answered.
    int held = 0, answered = 0, refused = 0;

    {
        std::unique_lock<std::mutex> l (m);
        const bool settled = cv.wait_for (l, std::chrono::seconds (60), [&]
        {
            return std::all_of (std::begin (offers), std::end (offers), [] (const Offer& o) { return o.held || o.done; });
        });
        ASSERT_TRUE (settled) << "offers neither held nor finished after a minute";

        for (const auto& o : offers)
        {
            held += o.held ? 1 : 0;
            answered += ! o.held && o.outcome == WebRtcStreamer::Answer::answered ? 1 : 0;
            refused += ! o.held && o.outcome != WebRtcStreamer::Answer::answered ? 1 : 0;
        }
    }

    std::printf ("%d offers at once: %d held in progress, %d answered, %d refused\n", kOffers, held, answered, refused);
    EXPECT_EQ (held + answered, 16) << "16 offers may wait to connect at once, no more and no fewer";
    EXPECT_EQ (refused, kOffers - 16);

    // Nothing that comes later gets in while they wait.
    const auto late = streamer.answerOffer (phoneOffer());
    EXPECT_EQ (late.outcome, WebRtcStreamer::Answer::unavailable);
    EXPECT_TRUE (late.sdp.empty());
}

// The plug-in's rule with a real phone on WebRTC: the host's output stays
// audible for the first 250 ms after the phone connects, is muted after them,
// and is audible again as soon as the phone leaves; what the phone hears is
// never muted. Blocks go through processBlock at the pace a host gives them.
TEST (WebRtcPeers, AConnectedPhoneMutesTheHostAfter250msAndItsLeavingUnmutesIt)
{
    warmUpWebRtc();
    VelmarStreamProcessor processor;
    processor.prepareToPlay (48000.0, 480);
    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }, 5000));
    auto& webRtc = processor.getStreamer().getWebRtc();

    juce::MidiBuffer midi;
    long frame = 0;
    auto next = std::chrono::steady_clock::now();

    /** One 10 ms block of a 440 Hz tone at a quarter of full scale, through
        processBlock in real time; true when it came out silent. */
    auto blockIsMuted = [&]
    {
        juce::AudioBuffer<float> block (2, 480);

        for (int i = 0; i < 480; ++i, ++frame)
            for (int ch = 0; ch < 2; ++ch)
                block.setSample (ch, i, 0.25f * (float) std::sin (2.0 * M_PI * 440.0 * (double) frame / 48000.0));

        // A host late for one block does not make up for it with a burst.
        next = std::max (next + std::chrono::milliseconds (10), std::chrono::steady_clock::now());
        std::this_thread::sleep_until (next);
        processor.processBlock (block, midi);
        return block.getMagnitude (0, 480) == 0.0f;
    };

    AiortcPeer phone;
    const auto answer = webRtc.handleOffer (phone.offer());
    ASSERT_FALSE (answer.empty());
    phone.answer (answer);

    // Until a block has seen the phone, every block is audible.
    const auto connectStart = std::chrono::steady_clock::now();

    while (TestSeams::listenersSinceMs (processor).load() == 0)
    {
        ASSERT_FALSE (blockIsMuted()) << "muted with nobody listening";
        ASSERT_LT (millisSince (connectStart), kPeerConnectMs) << "the phone never connected";
    }

    const auto since = (uint32_t) TestSeams::listenersSinceMs (processor).load();
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 1);
    EXPECT_EQ (processor.getStreamer().getMp3Listeners().count(), 0);

    // Each block is judged by when it was processed, on the clock the rule
    // counts by: one muted before the 250 ms or one still audible after them is
    // wrong, however late a busy machine processed it.
    int audible = 0;

    for (;;)
    {
        const auto before = juce::Time::getMillisecondCounter() - since;
        const bool muted = blockIsMuted();
        const auto after = juce::Time::getMillisecondCounter() - since;

        if (muted)
        {
            EXPECT_GE (after, 250u) << "muted too early";
            break;
        }

        ++audible;
        ASSERT_LT (before, 250u) << "still audible";
    }

    std::printf ("%d blocks audible after the phone connected\n", audible);

    // Muted for as long as the phone stays, which hears the tone all along.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE (blockIsMuted()) << "block " << i;

    EXPECT_EQ (webRtc.getConnectedPeerCount(), 1);
    const auto heard = phone.report();
    EXPECT_GT ((int) heard["frames"], 50);
    EXPECT_GT ((double) heard["rms"], 0.05) << "the phone's audio was muted too";

    // The phone hangs up: from the first block that sees it gone, the host's
    // output is audible.
    phone.send ("{\"cmd\": \"close\"}");
    const auto leaveStart = std::chrono::steady_clock::now();
    int afterLeaving = 0;

    while (afterLeaving < 20)
    {
        const bool gone = webRtc.getConnectedPeerCount() == 0;
        const bool muted = blockIsMuted();

        if (gone)
        {
            EXPECT_FALSE (muted) << "still muted after the phone left";
            ++afterLeaving;
        }
        else
        {
            ASSERT_LT (millisSince (leaveStart), 5000) << "the phone's leaving was never noticed";
        }
    }

    EXPECT_EQ (TestSeams::listenersSinceMs (processor).load(), 0u);
}

// A room of phones on one engine: each hears every packet once and in order,
// its RTP timestamps 10 ms apart throughout, on an SSRC of its own; and the
// packet one phone lost and asked for again goes back to that phone alone,
// while the others' streams carry on untouched.
TEST (WebRtcPeers, TenPhonesEachHearAGaplessStreamAndAResendGoesOnlyToTheAsker)
{
    warmUpWebRtc();
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);

    constexpr int kPhones = 10;
    std::vector<std::unique_ptr<AiortcPeer>> phones;

    // Python takes seconds to start on a busy machine, and a phone answered
    // must connect within the engine's time: all start first, then all are
    // answered at once.
    for (int i = 0; i < kPhones; ++i)
        phones.push_back (std::make_unique<AiortcPeer>());

    std::vector<std::string> offers;

    for (auto& p : phones)
        offers.push_back (p->offer());

    // A busy machine may not answer an offer in time; the phone asks again, as
    // the page does. Each answer names the SSRC its phone is to hear.
    std::vector<int> ssrcOf;

    for (int i = 0; i < kPhones; ++i)
    {
        std::string answer;
        const auto t0 = std::chrono::steady_clock::now();

        while (answer.empty() && millisSince (t0) < 20000)
            answer = streamer.handleOffer (offers[(size_t) i]);

        ASSERT_FALSE (answer.empty()) << "phone " << i;
        phones[(size_t) i]->answer (answer);

        const auto at = answer.find ("a=ssrc:");
        ASSERT_NE (at, std::string::npos) << answer;
        ssrcOf.push_back (std::atoi (answer.c_str() + at + 7));
    }

    EXPECT_EQ (std::set<int> (ssrcOf.begin(), ssrcOf.end()).size(), (size_t) kPhones) << "each phone has an SSRC of its own";

    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == kPhones; }, 3 * kPeerConnectMs))
        << streamer.getConnectedPeerCount() << " of " << kPhones << " connected";

    // Three seconds of packets at every phone, however long a busy machine takes.
    const auto timeline = [] (AiortcPeer& p)
    {
        p.send ("{\"cmd\": \"timeline\", \"count\": 300}");
        return parseJsonLine (p.waitFor ("\"timeline\"", kPeerReplyMs));
    };

    ASSERT_TRUE (eventually ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (250));
        return std::all_of (phones.begin(), phones.end(), [&] (auto& p) { return (int) timeline (*p)["timeline"] == 300; });
    }, 60000)) << "not every phone heard three seconds";

    for (int i = 0; i < kPhones; ++i)
    {
        const auto t = timeline (*phones[(size_t) i]);
        std::printf ("phone %d: %s\n", i, juce::JSON::toString (t, true).toRawUTF8());
        EXPECT_EQ ((int) t["gaps"], 0) << "phone " << i;
        EXPECT_EQ ((int) t["badstamps"], 0) << "phone " << i;
        EXPECT_EQ ((int) t["copies"], 0) << "phone " << i;

        const auto* ssrcs = t["ssrcs"].getArray();
        ASSERT_NE (ssrcs, nullptr);
        ASSERT_EQ (ssrcs->size(), 1) << "phone " << i;
        EXPECT_EQ ((int) (*ssrcs)[0], ssrcOf[(size_t) i]) << "phone " << i;
    }

    // The fifth phone loses a packet on the way in and asks for it.
    auto& asker = *phones[4];
    asker.send ("{\"cmd\": \"nack\"}");
    const auto nack = parseJsonLine (asker.waitFor ("nacked", kPeerReplyMs));
    std::printf ("%s\n", juce::JSON::toString (nack, true).toRawUTF8());
    EXPECT_TRUE ((bool) nack["lost"]);
    EXPECT_EQ ((int) nack["before"], 0);
    EXPECT_EQ ((int) nack["after"], 1);

    // Only the asker has a packet twice on the wire: the copy it lost and the
    // resend (twice, if aiortc's own loss report came before the test's). Every
    // other stream still runs without a gap or a repeat.
    for (int i = 0; i < kPhones; ++i)
    {
        const auto t = timeline (*phones[(size_t) i]);

        if (i == 4)
        {
            EXPECT_GE ((int) t["copies"], 1);
            continue;
        }

        EXPECT_EQ ((int) t["copies"], 0) << "phone " << i << " was sent another phone's resend";
        EXPECT_EQ ((int) t["gaps"], 0) << "phone " << i;
        EXPECT_EQ ((int) t["badstamps"], 0) << "phone " << i;
    }

    const auto resends = streamer.getRetransmissions();
    std::printf ("resent %llu, refused %llu\n", (unsigned long long) resends.resent, (unsigned long long) resends.refused);
    EXPECT_GE (resends.resent, 1u);
}
