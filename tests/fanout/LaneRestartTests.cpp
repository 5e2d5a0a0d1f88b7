// A host restarts the engine at another rate (prepareToPlay at 48 kHz, then at
// 44.1 kHz) while a phone listens on each lane. Both are closed by the restart,
// so the host hears its own output again; a lossless listener that comes after
// it reads the new stream header, since a player decodes every later frame by
// the rate that header gave it.

#include "PluginProcessor.h"
#include "encoders/FlacStreamEncoder.h"
#include "FlacDecode.h"
#include "../support/TestClient.h"
#include "../support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace lossless_test;
using test_client::TestClient;
using testing_support::eventually;

namespace
{
/** The sample rate STREAMINFO gives: "fLaC", the block's 4-byte header, then
    16 bits each of the smallest and largest block, 24 each of the smallest and
    largest frame, and the rate in the next 20 bits. 0 when these bytes are no
    stream header. */
int streamInfoRate (const std::string& bytes)
{
    if (bytes.size() < 21 || bytes.compare (0, 4, "fLaC") != 0 || (bytes[4] & 0x7f) != 0)
        return 0;

    const auto at = [&] (size_t i) { return (int) (uint8_t) bytes[i]; };
    return (at (18) << 12) | (at (19) << 4) | (at (20) >> 4);
}

std::string streamHeaderAt (int rate, int channels)
{
    FlacStreamEncoder encoder;
    return encoder.init (rate, channels) ? std::string (encoder.streamHeader().begin(), encoder.streamHeader().end())
                                         : std::string();
}

/** Asks for a stream and reads its reply's head; true on "200 OK". */
bool listen (TestClient& client, const char* path)
{
    return client.connect()
        && client.send (std::string ("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n")
        && client.readHeader().rfind ("HTTP/1.1 200 OK\r\n", 0) == 0;
}

struct LaneRestart : ::testing::Test
{
    VelmarStreamProcessor processor;
    juce::MidiBuffer midi;
    int blockFrames = 0;

    void prepare (int rate)
    {
        blockFrames = rate / 100;
        processor.prepareToPlay ((double) rate, blockFrames);
    }

    /** One 10 ms block as the host plays it; true when it came back muted. */
    bool playBlock()
    {
        juce::AudioBuffer<float> block (2, blockFrames);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockFrames; ++i)
                block.setSample (c, i, (float) ((i % 50) - 25) / 100.0f);

        processor.processBlock (block, midi);
        return block.getMagnitude (0, blockFrames) == 0.0f;
    }

    void TearDown() override { processor.getStreamer().shutdown(); }
};
} // namespace

TEST_F (LaneRestart, ARestartAtAnotherRateClosesEveryLaneAndTheLosslessLaneStartsAtTheNewRate)
{
    auto& streamer = processor.getStreamer();
    const auto header48 = streamHeaderAt (48000, 2);
    const auto header44 = streamHeaderAt (44100, 2);
    ASSERT_EQ (streamInfoRate (header48), 48000);
    ASSERT_EQ (streamInfoRate (header44), 44100);

    prepare (48000);
    ASSERT_TRUE (eventually ([&] { return streamer.isListening(); }, 10000));

    TestClient mp3, flac;
    ASSERT_TRUE (listen (mp3, "/stream"));
    ASSERT_TRUE (listen (flac, "/stream.flac"));
    ASSERT_EQ (flac.readExactly (header48.size()), header48);
    ASSERT_TRUE (eventually ([&] { return streamer.getListenerCount() == 2; }));

    // The host goes quiet a quarter of a second after the first listener.
    ASSERT_TRUE (eventually ([&] { return playBlock(); }, 10000)) << "never muted with two listeners";

    prepare (44100);
    ASSERT_TRUE (eventually ([&] { return streamer.isListening(); }, 10000));

    // Closed by the restart itself: nothing plays meanwhile, so no stall rule
    // or failed write could be what closes them.
    EXPECT_EQ (streamer.getListenerCount(), 0) << "a lane kept its listeners across the restart";
    bool mp3Closed = false, flacClosed = false;
    mp3.readAll (5000, &mp3Closed);
    flac.readAll (5000, &flacClosed);
    EXPECT_TRUE (mp3Closed) << "the MP3 listener outlived the restart";
    EXPECT_TRUE (flacClosed) << "the lossless listener outlived the restart, under the old rate's header";
    EXPECT_FALSE (playBlock()) << "the host stayed muted after the restart";

    // A new lossless listener reads the new rate's header, then frames that
    // decode under it.
    TestClient late;
    ASSERT_TRUE (listen (late, "/stream.flac"));
    const auto header = late.readExactly (header44.size());
    EXPECT_EQ (streamInfoRate (header), 44100);
    EXPECT_EQ (header, header44);

    std::string frames;
    ASSERT_TRUE (eventually ([&]
    {
        playBlock();
        frames += late.readAll (10);
        return decodeFlac (header + frames).samples.size() >= (size_t) (2 * 44100 / 2);
    }, 20000)) << "no lossless audio after the restart";

    const auto decoded = decodeFlac (header + frames);
    EXPECT_EQ (decoded.errors, 0);
    EXPECT_EQ (decoded.sampleRate, 44100);
    EXPECT_EQ (decoded.firstFrameSample, 0u);
    for (const auto frameRate : decoded.frameRates)
        EXPECT_EQ (frameRate, 44100u) << "a frame of the run before the restart";
}
