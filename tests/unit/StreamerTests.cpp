#include "AudioStreamer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace
{
struct Streamer : ::testing::Test
{
    AudioStreamer streamer;

    void start (int rate, int channels)
    {
        streamer.sampleRate = rate;
        streamer.numChannels = channels;
        streamer.createRing (rate * 4 * channels);
        streamer.startThread();
    }
};
} // namespace

TEST_F (Streamer, ShutdownOfANeverStartedStreamerIsHarmless)
{
    streamer.shutdown();
    EXPECT_FALSE (streamer.listening.load());
    EXPECT_FALSE (streamer.isThreadRunning());
    EXPECT_EQ (streamer.httpServer.clientCount.load(), 0);
}

TEST_F (Streamer, OpensThePortAndDrainsTheRing)
{
    start (48000, 2);
    ASSERT_TRUE (eventually ([&] { return streamer.listening.load(); }));
    EXPECT_EQ (streamer.httpServer.port.load(), 3000);
    EXPECT_EQ (streamer.httpServer.sampleRate.load(), 48000);
    EXPECT_EQ (streamer.httpServer.channels.load(), 2);
    EXPECT_EQ (streamer.httpServer.bitrate.load(), 320);
    EXPECT_EQ (streamer.httpServer.webrtc.load(), &streamer.webRtc);
    EXPECT_TRUE (portAcceptsConnections());

    std::vector<int16_t> block (1024, 1000);
    for (int i = 0; i < 20; ++i)
    {
        streamer.pushSamples (block.data(), 1024, 2);
        streamer.notify();
    }

    EXPECT_TRUE (eventually ([&] { return streamer.getNumQueued() == 0; }));
}

TEST_F (Streamer, ShutdownStopsEverythingWithinItsBound)
{
    start (44100, 2);
    ASSERT_TRUE (eventually ([&] { return streamer.listening.load(); }));
    std::this_thread::sleep_for (std::chrono::milliseconds (100)); // waiting on an empty ring

    const auto t0 = std::chrono::steady_clock::now();
    streamer.shutdown();
    const auto took = std::chrono::steady_clock::now() - t0;

    EXPECT_LT (took, std::chrono::milliseconds (1500));
    EXPECT_FALSE (streamer.isThreadRunning());
    EXPECT_FALSE (streamer.httpServer.isThreadRunning());
    EXPECT_FALSE (streamer.listening.load());
    EXPECT_EQ (streamer.httpServer.port.load(), 0);
    EXPECT_EQ (streamer.httpServer.clientCount.load(), 0);
    EXPECT_EQ (streamer.webRtc.getConnectedPeerCount(), 0);
    EXPECT_FALSE (portAcceptsConnections());
}

TEST_F (Streamer, RefusedFormatsEndTheThreadWithoutOpeningThePort)
{
    const struct { int rate, channels; } cases[] = { { 96000, 2 }, { 22050, 2 }, { 44100, 3 }, { 1, 1 } };

    for (const auto& c : cases)
    {
        start (c.rate, c.channels);
        EXPECT_TRUE (eventually ([&] { return ! streamer.isThreadRunning(); })) << c.rate;
        EXPECT_FALSE (streamer.listening.load()) << c.rate;
        EXPECT_FALSE (portAcceptsConnections()) << c.rate;
        streamer.shutdown();
    }
}

TEST_F (Streamer, ATakenPortEndsTheThreadAndALaterStartRecovers)
{
    auto blocker = std::make_unique<juce::StreamingSocket>();
    ASSERT_TRUE (blocker->createListener (3000));

    start (48000, 1);
    EXPECT_TRUE (eventually ([&] { return ! streamer.isThreadRunning(); }));
    EXPECT_FALSE (streamer.listening.load());
    EXPECT_EQ (streamer.httpServer.listener, nullptr);

    blocker->close();
    blocker.reset();
    streamer.shutdown();
    start (48000, 1);
    EXPECT_TRUE (eventually ([&] { return streamer.listening.load(); }));
    EXPECT_TRUE (portAcceptsConnections());
}
