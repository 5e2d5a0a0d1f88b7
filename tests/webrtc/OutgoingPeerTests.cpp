#include "../support/AiortcPeer.h"
#include "../support/ProcessProbe.h"
#include "../support/ToneFeeder.h"
#include "../TestSeams.h"
#include "webrtc/WebRtcStreamer.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

using namespace process_probe;

namespace
{
/** A server that takes our track, played by aiortc (aiortc_peer.py --answer):
    it answers the engine's offer and reports what it decoded. */
struct AiortcAnswerer : PeerProcess
{
    AiortcAnswerer()
        : PeerProcess ((requireTestNetwork(), std::vector<std::string> { "/usr/bin/python3", VORNA_TEST_SUPPORT_DIR "/aiortc_peer.py", "--answer" }))
    {
    }

    /** With keepRed, the answer keeps red beside Opus, as a server that
        carries redundant audio answers. */
    std::string answerTo (const std::string& offer, bool keepRed = false)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("offer", juce::String (offer));
        o->setProperty ("keepred", keepRed);

        if (! send (juce::JSON::toString (juce::var (o.get()), true).toStdString()))
            return {};

        return parseJsonLine (waitFor ("\"answer\"", kPeerStartMs))["answer"].toString().toStdString();
    }

    juce::var command (const std::string& json, const std::string& replyKey)
    {
        send (json);
        return parseJsonLine (waitFor ("\"" + replyKey + "\"", kPeerReplyMs));
    }
};

long long millisSince (std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t0).count();
}

bool hasLine (const std::string& sdp, const std::string& line)
{
    return ("\r\n" + sdp).find ("\r\n" + line + "\r\n") != std::string::npos;
}

/** The DAW: 10 ms blocks in real time through processBlock, 440 Hz on the
    left and 880 Hz on the right, counting the blocks that came out muted. */
struct TwoToneHost
{
    explicit TwoToneHost (VelmarStreamProcessor& p) : processor (p) { thread = std::thread ([this] { run(); }); }

    ~TwoToneHost()
    {
        stop = true;
        thread.join();
    }

    void run()
    {
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> block (2, 480);
        long frame = 0;
        auto next = std::chrono::steady_clock::now();

        while (! stop)
        {
            for (int i = 0; i < 480; ++i, ++frame)
            {
                const auto t = (double) frame / 48000.0;
                block.setSample (0, i, 0.25f * (float) std::sin (2.0 * M_PI * 440.0 * t));
                block.setSample (1, i, 0.25f * (float) std::sin (2.0 * M_PI * 880.0 * t));
            }

            next = std::max (next + std::chrono::milliseconds (10), std::chrono::steady_clock::now());
            std::this_thread::sleep_until (next);
            processor.processBlock (block, midi);
            ++blocks;

            if (block.getMagnitude (0, 480) == 0.0f)
                ++muted;
        }
    }

    VelmarStreamProcessor& processor;
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, muted { 0 };
    std::thread thread;
};
} // namespace

// The plug-in offers its track to a server that takes it (aiortc here): the
// offer is send-only stereo Opus with RED and NACK, the server decodes each of
// the host's channels from the packets the streaming thread sends, and the
// peer is no listener: the host is never muted, the LAN peers' count is the
// phones'. A server that stops sending RTCP is taken for gone after 5 s,
// while the phone on the LAN keeps playing.
TEST (OutgoingPeer, AServerHearsBothChannelsWithoutMutingAndItsSilenceFailsThePeer)
{
    VelmarStreamProcessor processor;
    processor.prepareToPlay (48000.0, 480);
    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }, 5000));
    auto& webRtc = processor.getStreamer().getWebRtc();
    TwoToneHost host (processor);

    EXPECT_EQ (webRtc.getOutgoingState(), OutgoingState::idle);
    const auto openFrom = std::chrono::steady_clock::now();
    const auto offer = webRtc.openOutgoing ({});
    const auto openMs = millisSince (openFrom);
    ASSERT_FALSE (offer.empty()) << webRtc.getOutgoingFailure();
    EXPECT_EQ (webRtc.getOutgoingState(), OutgoingState::offered);

    for (const char* line : { "a=sendonly", "a=rtpmap:111 OPUS/48000/2", "a=rtcp-fb:111 nack", "a=rtpmap:63 red/48000/2",
                              "a=fmtp:63 111/111",
                              "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1" })
        EXPECT_TRUE (hasLine (offer, line)) << line << "\n" << offer;

    EXPECT_NE (offer.find ("a=candidate:"), std::string::npos) << "no candidate gathered";

    AiortcAnswerer server;
    const auto answer = server.answerTo (offer);
    ASSERT_FALSE (answer.empty());
    const auto answerFrom = std::chrono::steady_clock::now();
    ASSERT_TRUE (webRtc.answerOutgoing (answer)) << webRtc.getOutgoingFailure();
    ASSERT_TRUE (eventually ([&] { return webRtc.getOutgoingState() == OutgoingState::connected; }, kPeerConnectMs))
        << webRtc.getOutgoingFailure();
    std::printf ("offer made in %lld ms, connected %lld ms after the answer\n", openMs, millisSince (answerFrom));

    // A second of the host's output since the connection: not one block muted.
    const auto mutedBefore = host.muted.load();
    const auto blocksBefore = host.blocks.load();
    ASSERT_TRUE (eventually ([&] { return host.blocks.load() > blocksBefore + 100; }, 10000));
    EXPECT_EQ (host.muted.load(), mutedBefore) << "the outgoing peer muted the host";
    EXPECT_EQ (TestSeams::listenersSinceMs (processor).load(), 0u);
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 0);

    juce::var heard;
    EXPECT_TRUE (eventually ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (250));
        heard = server.command ("{\"cmd\": \"tones\"}", "tones");
        return (int) heard["frames"] > 150;
    }, 20000));
    std::printf ("%s\n", juce::JSON::toString (heard, true).toRawUTF8());

    const auto tones = heard["tones"];
    EXPECT_EQ ((int) heard["pt"], 111);
    EXPECT_GT ((double) tones["left440"], 0.15);
    EXPECT_GT ((double) tones["right880"], 0.15);
    EXPECT_LT ((double) tones["left880"], 0.02) << "the right channel leaked into the left";
    EXPECT_LT ((double) tones["right440"], 0.02) << "the left channel leaked into the right";
    EXPECT_GT (webRtc.getOutgoingPacketsSent(), 150u);

    // Its own SSRC, the engine's first; 480 ticks of the RTP clock a packet.
    EXPECT_EQ ((int) heard["ssrc"], 42);
    const auto timeline = server.command ("{\"cmd\": \"timeline\", \"count\": 100}", "timeline");
    EXPECT_EQ ((int) timeline["timeline"], 100);
    EXPECT_EQ ((int) timeline["badstamps"], 0);

    // A phone on the LAN beside it is counted alone, and hears the host.
    AiortcPeer phone;
    ASSERT_FALSE (phone.connectTo (webRtc).empty());
    ASSERT_TRUE (eventually ([&] { return webRtc.getConnectedPeerCount() == 1; }, kPeerConnectMs));
    EXPECT_EQ (webRtc.getOutgoingState(), OutgoingState::connected);
    EXPECT_TRUE (eventually ([&] { return (int) phone.report()["frames"] > 50; }, 10000));
    EXPECT_EQ ((int) phone.report()["ssrc"], 43);

    // The server goes quiet while ICE goes on, as an SFU that stopped taking
    // the track does: taken for gone once 5 s pass without its RTCP.
    server.command ("{\"cmd\": \"rtcp\", \"on\": false}", "rtcp");
    const auto quietFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE (eventually ([&] { return webRtc.getOutgoingState() == OutgoingState::failed; }, 20000));
    const auto quietMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - quietFrom).count();
    std::printf ("failed %lld ms after the server's last RTCP at most\n", (long long) quietMs);
    EXPECT_GE (quietMs, 2500) << "failed before its RTCP could have been missed for 5 s";
    EXPECT_EQ (webRtc.getOutgoingFailure(), juce::String ("NO RTCP FROM THE SERVER"));

    // The phone plays on, counted as before.
    const auto phoneBefore = (int) phone.report()["frames"];
    EXPECT_TRUE (eventually ([&] { return (int) phone.report()["frames"] > phoneBefore + 20; }, 5000));
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 1);

    const auto closeFrom = std::chrono::steady_clock::now();
    webRtc.closeOutgoing();
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - closeFrom).count(), 2000);
    EXPECT_EQ (webRtc.getOutgoingState(), OutgoingState::idle);
    EXPECT_EQ (webRtc.getConnectedPeerCount(), 1);
}

// A server whose answer keeps red gets redundant audio from the first packet
// on, a resend included: under red's payload type, each packet's newest block
// the host's Opus (both tones, each in its channel), the blocks before it the
// two packets before, 10 and 20 ms back, and the sender reports count what
// the payloads carry. One whose answer drops red gets plain Opus.
TEST (OutgoingPeer, RedGoesWhereTheAnswerKeepsItAndPlainOpusWhereNot)
{
    VelmarStreamProcessor processor;
    processor.prepareToPlay (48000.0, 480);
    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }, 5000));
    auto& webRtc = processor.getStreamer().getWebRtc();
    TwoToneHost host (processor);

    for (const bool keepRed : { true, false })
    {
        SCOPED_TRACE (keepRed ? "red kept" : "red dropped");
        AiortcAnswerer server;
        const auto offer = webRtc.openOutgoing ({});
        ASSERT_FALSE (offer.empty()) << webRtc.getOutgoingFailure();
        const auto answer = server.answerTo (offer, keepRed);
        ASSERT_EQ (hasLine (answer, "a=rtpmap:63 red/48000/2"), keepRed) << answer;
        ASSERT_TRUE (webRtc.answerOutgoing (answer)) << webRtc.getOutgoingFailure();
        ASSERT_TRUE (eventually ([&] { return webRtc.getOutgoingState() == OutgoingState::connected; }, kPeerConnectMs))
            << webRtc.getOutgoingFailure();

        juce::var heard;
        EXPECT_TRUE (eventually ([&]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            heard = server.command ("{\"cmd\": \"tones\"}", "tones");
            return (int) heard["frames"] > 100;
        }, 20000));
        EXPECT_GT ((double) heard["tones"]["left440"], 0.15);
        EXPECT_GT ((double) heard["tones"]["right880"], 0.15);
        EXPECT_LT ((double) heard["tones"]["left880"], 0.02);

        // A packet lost on the way and asked for again.
        server.send ("{\"cmd\": \"nack\"}");
        const auto nacked = parseJsonLine (server.waitFor ("nacked", kPeerReplyMs));
        EXPECT_TRUE ((bool) nacked["lost"]);
        EXPECT_GT ((int) nacked["after"], (int) nacked["before"]) << "the lost packet was not sent again";

        const auto got = server.command ("{\"cmd\": \"red\"}", "red");
        std::printf ("%s\n", juce::JSON::toString (got, true).toRawUTF8());
        const auto red = got["red"];

        if (keepRed)
        {
            // Every packet red (the resend too) and every block in it Opus:
            // none wrapped twice on the way, none plain.
            EXPECT_GT ((int) red["packets"], 150);
            EXPECT_EQ ((int) red["plain"], 0);
            EXPECT_EQ ((int) red["badblocks"], 0);
            EXPECT_EQ ((int) red["resend"]["blocks"], 3) << "the resend was not the red packet kept";
            EXPECT_EQ ((int) red["resend"]["badblocks"], 0);

            // Two earlier blocks in nearly every packet, each the packet sent then.
            EXPECT_GT ((int) red["blocks"], 2 * (int) red["packets"] - 10);
            EXPECT_GT ((int) red["matched"], (int) red["blocks"] - 10);
            EXPECT_EQ ((int) red["mismatched"], 0);
            EXPECT_EQ (juce::JSON::toString (got["offsets"], true), juce::String ("[480, 960]"));
        }
        else
        {
            EXPECT_EQ ((int) red["packets"], 0) << "red went to a server whose answer dropped it";
            EXPECT_GT ((int) red["plain"], 150);
        }

        // The sender reports' octets are the payloads', red's headers and
        // earlier blocks included: never behind what arrived, and ahead of it
        // only by the packets on their way.
        juce::var reports;
        EXPECT_TRUE (eventually ([&]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            reports = server.command ("{\"cmd\": \"reports\"}", "reports")["reports"];
            return reports.size() >= 1;
        }, 20000));

        if (reports.size() >= 1)
        {
            const auto& last = reports[reports.size() - 1];
            const auto ahead = (juce::int64) last["octets"] - (juce::int64) last["received_octets"];
            EXPECT_GE (ahead, 0);
            EXPECT_LE (ahead, 4 * 1500);
        }

        webRtc.closeOutgoing();
    }
}

// However the server goes, the peer says failed within a bound, and why: one
// that hangs up closes DTLS, one that vanishes sends nothing more (no RTCP).
TEST (OutgoingPeer, AServerThatHangsUpOrVanishesFailsThePeer)
{
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);

    struct Case { const char* command; const char* failure; };

    for (const auto& c : { Case { "close", "CLOSED BY THE SERVER" }, Case { "vanish", "NO RTCP FROM THE SERVER" } })
    {
        AiortcAnswerer server;
        const auto offer = streamer.openOutgoing ({});
        ASSERT_FALSE (offer.empty()) << c.command;
        ASSERT_TRUE (streamer.answerOutgoing (server.answerTo (offer))) << streamer.getOutgoingFailure();
        ASSERT_TRUE (eventually ([&] { return streamer.getOutgoingState() == OutgoingState::connected; }, kPeerConnectMs));
        ASSERT_TRUE (eventually ([&] { return streamer.getOutgoingPacketsSent() > 50; }, 10000));

        server.send (std::string ("{\"cmd\": \"") + c.command + "\"}");
        EXPECT_TRUE (eventually ([&] { return streamer.getOutgoingState() == OutgoingState::failed; }, 15000)) << c.command;
        EXPECT_EQ (streamer.getOutgoingFailure(), juce::String (c.failure)) << c.command;
        EXPECT_EQ (streamer.getConnectedPeerCount(), 0);
    }

    streamer.closeOutgoing();
    EXPECT_EQ (streamer.getOutgoingState(), OutgoingState::idle);
    EXPECT_TRUE (streamer.getOutgoingFailure().isEmpty());
}

// An answer the peer cannot take is refused with its reason; a stop during
// the offer gives no offer and leaves the peer idle.
TEST (OutgoingPeer, RefusedAnswersAndStopsAreStates)
{
    WebRtcStreamer streamer;
    auto offer = streamer.openOutgoing ({});
    ASSERT_FALSE (offer.empty());

    // The server's answer without our Opus (aiortc's would map it, so a made one).
    const std::string noOpus = "v=0\r\no=- 2 0 IN IP4 10.77.0.1\r\ns=-\r\nt=0 0\r\n"
                               "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 10.77.0.1\r\na=recvonly\r\na=rtpmap:0 PCMU/8000\r\n";
    EXPECT_FALSE (streamer.answerOutgoing (noOpus));
    EXPECT_EQ (streamer.getOutgoingState(), OutgoingState::failed);
    EXPECT_EQ (streamer.getOutgoingFailure(), juce::String ("ANSWER REFUSED: ANSWER HAS NO OPUS"));

    // An answer with no offer before it is no answer at all.
    streamer.closeOutgoing();
    EXPECT_FALSE (streamer.answerOutgoing (noOpus));
    EXPECT_EQ (streamer.getOutgoingState(), OutgoingState::idle);

    EXPECT_TRUE (streamer.openOutgoing ({}, [] { return true; }).empty());
    EXPECT_EQ (streamer.getOutgoingState(), OutgoingState::idle);
}

// An answer whose server can never be reached (its ICE password is not the
// one it checks with, so no check of ours ever succeeds) fails the peer
// within a bound rather than leaving it connecting.
TEST (OutgoingPeer, AServerNeverReachedFailsThePeer)
{
    WebRtcStreamer streamer;
    AiortcAnswerer server;
    const auto offer = streamer.openOutgoing ({});
    ASSERT_FALSE (offer.empty());

    std::string wrongPassword;

    for (const auto& line : juce::StringArray::fromLines (juce::String (server.answerTo (offer))))
        if (line.isNotEmpty())
            wrongPassword += (line.startsWith ("a=ice-pwd:") ? juce::String ("a=ice-pwd:0123456789abcdef01234567") : line).toStdString() + "\r\n";

    ASSERT_TRUE (streamer.answerOutgoing (wrongPassword)) << streamer.getOutgoingFailure();

    const auto from = std::chrono::steady_clock::now();
    EXPECT_TRUE (eventually ([&] { return streamer.getOutgoingState() == OutgoingState::failed; }, 30000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - from).count();
    const auto why = streamer.getOutgoingFailure();
    std::printf ("failed after %lld ms: %s\n", (long long) ms, why.toRawUTF8());
    EXPECT_TRUE (why == "ICE DID NOT CONNECT" || why == "ICE OR DTLS FAILED") << why;
}
