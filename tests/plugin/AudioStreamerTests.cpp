/*
 * Runs the streaming engine on its real thread and on port 3000, and checks when it listens, when
 * it gives up and what it leaves behind. Each test sets the format, creates the ring and starts
 * the thread through one helper, then waits for a state to appear, because the port is opened on
 * that thread and not by the caller. Hooks from TestSeams throw inside the engine to exercise
 * failed starts and failed passes. Tests that start the engine more than once call shutdown in
 * between, and the tests share one fixed port, so they cannot run side by side.
 */
#include "AudioStreamer.h"
#include "../support/TestSupport.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <system_error>

using namespace testing_support;

namespace
{
struct Streamer : ::testing::Test
{
    AudioStreamer streamer;

    // Format and ring must be in place before the thread starts, since the thread works from both.
    // The ring size is in samples over all channels and holds four seconds: 48000 * 4 * 2 = 384000
    // for stereo.
    void start (int rate, int channels)
    {
        streamer.setFormat (rate, channels);
        streamer.createRing (rate * 4 * channels);
        streamer.startThread();
    }
};
} // namespace

TEST_F (Streamer, ShutdownOfANeverStartedStreamerIsHarmless)
{
    // No ring or thread exists yet, so shutdown has to cope with having nothing to stop.
    streamer.shutdown();
    EXPECT_FALSE (streamer.isListening());
    EXPECT_FALSE (streamer.isThreadRunning());
    EXPECT_EQ (streamer.getMp3Listeners().count(), 0);
}

TEST_F (Streamer, OpensThePortAndDrainsTheRing)
{
    start (48000, 2);
    ASSERT_TRUE (eventually ([&] { return streamer.isListening(); }));
    EXPECT_EQ (streamer.getHttpServer().getPort(), 3000);

    // The stream's format reaches the server's replies.
    juce::StreamingSocket client;
    ASSERT_TRUE (client.connect ("127.0.0.1", 3000, 1000));
    const juce::String request ("GET /discover HTTP/1.1\r\n\r\n");
    client.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8());
    juce::MemoryBlock reply;
    char buffer[4096];

    // Reads until the server closes the connection, or an error gives a negative count; one read
    // may return just part of the reply.
    for (int n; (n = client.read (buffer, sizeof (buffer), true)) > 0;)
        reply.append (buffer, (size_t) n);

    EXPECT_TRUE (reply.toString().endsWith (R"("format":{"sampleRate":48000,"channels":2,"bitrate":320}})")) << reply.toString();
    EXPECT_TRUE (portAcceptsConnections());

    // Each block is 512 stereo frames, so the 20 of them come to about 0.2 seconds and fit the
    // ring easily. The queue must empty although no client has asked for the stream.
    std::vector<int16_t> block (1024, 1000);
    for (int i = 0; i < 20; ++i)
        streamer.write (block.data(), 1024, 2);

    EXPECT_TRUE (eventually ([&] { return streamer.getNumQueued() == 0; }));
}

TEST_F (Streamer, ShutdownStopsEverythingWithinItsBound)
{
    start (44100, 2);
    ASSERT_TRUE (eventually ([&] { return streamer.isListening(); }));
    std::this_thread::sleep_for (std::chrono::milliseconds (100)); // waiting on an empty ring

    const auto t0 = std::chrono::steady_clock::now();
    streamer.shutdown();
    const auto took = std::chrono::steady_clock::now() - t0;

    EXPECT_LT (took, std::chrono::milliseconds (1500));
    EXPECT_FALSE (streamer.isThreadRunning());
    EXPECT_FALSE (streamer.getHttpServer().isThreadRunning());
    EXPECT_FALSE (streamer.isListening());
    // Port 0 is how the server reports that it holds none.
    EXPECT_EQ (streamer.getHttpServer().getPort(), 0);
    EXPECT_EQ (streamer.getMp3Listeners().count(), 0);
    EXPECT_EQ (streamer.getWebRtc().getConnectedPeerCount(), 0);
    EXPECT_FALSE (portAcceptsConnections());
}

TEST_F (Streamer, RefusedFormatsEndTheThreadWithoutOpeningThePort)
{
    // The third row pairs a rate that is taken with three channels, so its reason must come from
    // the channel count.
    const struct { int rate, channels; const char* reason; } cases[] = {
        { 96000, 2, "rate 96000 Hz is not taken: VORNA streams at 32000, 44100 or 48000 Hz" },
        { 22050, 2, "rate 22050 Hz is not taken: VORNA streams at 32000, 44100 or 48000 Hz" },
        { 44100, 3, "3 channels are not taken: VORNA streams mono or stereo" },
        { 1, 1, "rate 1 Hz is not taken: VORNA streams at 32000, 44100 or 48000 Hz" },
    };

    for (const auto& c : cases)
    {
        start (c.rate, c.channels);
        // Waits for the thread to end first; checked earlier, a closed port could just mean that
        // the thread had not got that far.
        EXPECT_TRUE (eventually ([&] { return ! streamer.isThreadRunning(); })) << c.rate;
        EXPECT_FALSE (streamer.isListening()) << c.rate;
        EXPECT_FALSE (portAcceptsConnections()) << c.rate;
        EXPECT_EQ (streamer.getServiceState().getReason(), juce::String (c.reason));
        EXPECT_FALSE (streamer.getServiceState().isReady());
        // The same streamer is used for the next row, so the ended thread is cleaned up before the
        // format and ring are replaced.
        streamer.shutdown();
    }
}

// The reason names the rates the MP3 lane takes; each of them starts it.
TEST_F (Streamer, TheRatesTheReasonNamesAreTheRatesTheEngineTakes)
{
    // Loops over the list that the reason is checked against, so a rate added there is tried on
    // the encoder in stereo and mono without a change here.
    for (const int rate : ServiceState::streamRates)
    {
        Mp3Encoder encoder;
        EXPECT_TRUE (encoder.init (rate, 2, AudioStreamer::mp3BitrateKbps)) << rate;
        EXPECT_TRUE (encoder.init (rate, 1, AudioStreamer::mp3BitrateKbps)) << rate;
    }
}

TEST_F (Streamer, ATakenPortEndsTheThreadAndALaterStartRecovers)
{
    auto blocker = std::make_unique<juce::StreamingSocket>();
    // Binds the port first, so the engine's own attempt has to fail.
    ASSERT_TRUE (blocker->createListener (3000));

    // The thread keeps asking for the port (a retry every few seconds) and
    // says why it is not served meanwhile.
    start (48000, 1);
    // A reason appears once an attempt has failed, which makes the two checks after it meaningful.
    EXPECT_TRUE (eventually ([&] { return streamer.getServiceState().getReason().isNotEmpty(); }));
    EXPECT_FALSE (streamer.isListening());
    EXPECT_EQ (streamer.getHttpServer().getPort(), 0);

    blocker->close();
    blocker.reset();
    // Restarting instead of waiting for the next retry keeps the test short, and shows that a
    // failed attempt leaves nothing in the way of a new start.
    streamer.shutdown();
    start (48000, 1);
    EXPECT_TRUE (eventually ([&] { return streamer.isListening(); }));
    EXPECT_TRUE (portAcceptsConnections());
}

// Starting the engine allocates and makes threads; one the system refuses
// leaves the engine not listening (the screen says NOT READY), with what had
// started stopped again, and never ends the host.
TEST_F (Streamer, AStartThatThrowsLeavesTheEngineNotListening)
{
    // The two kinds a start can meet: memory running out, and the error std::thread throws when
    // the system refuses a thread.
    const std::function<void()> failures[] = {
        [] { throw std::bad_alloc(); },
        [] { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); },
    };

    for (const auto& fail : failures)
    {
        std::atomic<int> thrown { 0 };
        TestSeams::beforeRelayStart (streamer, [&] { ++thrown; fail(); });
        start (48000, 2);
        // A count of exactly 1 once the thread has ended shows that a failed start is not tried
        // again.
        EXPECT_TRUE (eventually ([&] { return thrown.load() == 1 && ! streamer.isThreadRunning(); }, 5000));
        EXPECT_FALSE (streamer.isListening());
        EXPECT_FALSE (portAcceptsConnections());
        streamer.shutdown();
    }

    // The hook still refers to the loop's counter, which no longer exists, so it must be cleared
    // before the engine starts again.
    TestSeams::beforeRelayStart (streamer, nullptr);
    start (48000, 2);
    EXPECT_TRUE (eventually ([&] { return streamer.isListening(); }));
    EXPECT_TRUE (portAcceptsConnections());
}

// A pass that throws (a failed allocation, say) is retried after a pause; a
// failure that does not pass ends the thread, so that the screen says NOT READY
// instead of the engine spinning silently.
TEST_F (Streamer, APassingFailureIsRetriedAndAPersistentOneEndsTheThread)
{
    std::atomic<int> failuresLeft { 3 };
    // The hook runs on the streaming thread while the test reads the counter, hence the atomic.
    // Each throw uses up one failure, so the fourth pass is the first to get through.
    TestSeams::beforeEveryPass (streamer, [&]
    {
        if (failuresLeft.load() > 0)
        {
            --failuresLeft;
            throw std::bad_alloc();
        }
    });

    start (48000, 2);
    ASSERT_TRUE (eventually ([&] { return streamer.isListening() && failuresLeft.load() == 0; }));
    // Leaves time for more passes, so the checks below see an engine that has settled and a
    // failure count that stays at 3.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (streamer.isThreadRunning());
    EXPECT_TRUE (streamer.isListening());
    EXPECT_EQ (streamer.getFailedPasses(), 3);

    streamer.shutdown();
    // Set while the thread is stopped, and far above the limit, so that no pass of the second run
    // succeeds.
    failuresLeft = 1000000;
    start (48000, 2);
    EXPECT_TRUE (eventually ([&] { return ! streamer.isThreadRunning(); }, 5000));
    EXPECT_FALSE (streamer.isListening());
    EXPECT_FALSE (portAcceptsConnections());
    // Equal to the limit and not 3 above it: the failures of the first run do not count towards
    // the second.
    EXPECT_EQ (streamer.getFailedPasses(), AudioStreamer::maxFailedPassesInARow);
}
