#include "OpusStreamEncoder.h"
#include "PeerProcess.h"
#include "WebRtcStreamer.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
bool eventually (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    return condition();
}

juce::var parse (const std::string& line) { return juce::JSON::parse (juce::String (line)); }

/** Plays a tone into the streamer the way the streaming thread does: Opus
    packets every 10 ms while somebody is connected. */
struct ToneFeeder
{
    explicit ToneFeeder (WebRtcStreamer& s) : streamer (s)
    {
        encoder.init (48000, 2, 256);
        thread = std::thread ([this] { run(); });
    }

    ~ToneFeeder()
    {
        stop = true;
        thread.join();
    }

    void run()
    {
        std::vector<int16_t> block (480 * 2);
        auto next = std::chrono::steady_clock::now();
        long frame = 0;

        while (! stop)
        {
            for (int i = 0; i < 480; ++i, ++frame)
                block[(size_t) i * 2] = block[(size_t) i * 2 + 1] = (int16_t) (16000.0 * std::sin (2.0 * M_PI * 440.0 * (double) frame / 48000.0));

            if (streamer.getConnectedPeerCount() > 0)
                encoder.encode (block.data(), 480, [this] (const unsigned char* d, int n) { streamer.sendOpusPacket (d, n); ++sent; });

            next += std::chrono::milliseconds (10);
            std::this_thread::sleep_until (next);
        }
    }

    WebRtcStreamer& streamer;
    OpusStreamEncoder encoder;
    std::atomic<bool> stop { false };
    std::atomic<int> sent { 0 };
    std::thread thread;
};

struct AiortcPeer : PeerProcess
{
    AiortcPeer() : PeerProcess ({ "/usr/bin/python3", VORNA_TEST_DIR "/aiortc_peer.py" }) {}

    std::string offer()
    {
        auto line = waitFor ("\"offer\"", 10000);
        return parse (line)["offer"].toString().toStdString();
    }

    void answer (const std::string& sdp)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("answer", juce::String (sdp));
        send (juce::JSON::toString (juce::var (o.get()), true).toStdString());
    }

    juce::var report()
    {
        send ("{\"cmd\": \"report\"}");
        return parse (waitFor ("\"frames\"", 5000));
    }
};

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
} // namespace

TEST (WebRtcPeers, AiortcReceivesDecodableAudioUnderItsOwnPayloadType)
{
    WebRtcStreamer streamer;
    ToneFeeder feeder (streamer);
    AiortcPeer peer;

    const auto offer = peer.offer();
    ASSERT_FALSE (offer.empty());
    const auto t0 = std::chrono::steady_clock::now();
    const auto answer = streamer.handleOffer (offer);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t0).count();
    std::printf ("answer after %lld ms\n%s\n", (long long) ms, answer.c_str());
    ASSERT_FALSE (answer.empty());

    peer.answer (answer);
    ASSERT_TRUE (eventually ([&] { return streamer.getConnectedPeerCount() == 1; }, 10000));
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));

    const auto r = peer.report();
    std::printf ("%s\n", juce::JSON::toString (r, true).toRawUTF8());
    EXPECT_GT ((int) r["frames"], 50);
    EXPECT_NEAR ((double) r["rms"], 16000.0 / 32768.0 / std::sqrt (2.0), 0.05);
}
