// The lossless lane: the FLAC encoder's stream decoded back sample for sample
// (whole, and joined late at a frame boundary), /stream.flac's reply and its
// place among the routes and the listener cap, and the streaming thread's
// rules: no FLAC work without a lossless listener, and no lane held back by a
// stalled listener of the other.

#include "AudioStreamer.h"
#include "encoders/FlacStreamEncoder.h"
#include "encoders/Mp3Encoder.h"
#include "http/guards/Admission.h"
#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "FlacDecode.h"
#include "../support/TestClient.h"
#include "../support/TestSupport.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

using namespace lossless_test;
using test_client::TestClient;

namespace
{
/** A sweep over the audible range with full-scale peaks of both signs and a
    stretch of noise: what a fixed predictor finds hardest, and the extremes. */
std::vector<int16_t> testSignal (int rate, int channels, int frames)
{
    std::vector<int16_t> s ((size_t) (frames * channels));
    std::mt19937 random (7);
    std::uniform_int_distribution<int> noise (-32767, 32767);
    double phase = 0.0;

    for (int i = 0; i < frames; ++i)
    {
        const double t = (double) i / rate;
        phase += 2.0 * M_PI * (20.0 * std::pow (1000.0, t / 2.0)) / rate;

        for (int c = 0; c < channels; ++c)
        {
            int v = (int) std::lround (32767.0 * std::sin (phase + c));

            if (i % 4801 == 0)
                v = c == 0 ? 32767 : -32767;
            else if (i > frames * 3 / 4)
                v = noise (random);

            s[(size_t) (i * channels + c)] = (int16_t) v;
        }
    }

    return s;
}

std::string bytesOf (const std::vector<uint8_t>& v)
{
    return std::string (v.begin(), v.end());
}

struct Format
{
    int rate;
    int channels;
};

class FlacEncoderRoundTrip : public ::testing::TestWithParam<Format>
{
};
} // namespace

TEST_P (FlacEncoderRoundTrip, DecodesToEverySampleWholeAndJoinedLate)
{
    const auto [rate, channels] = GetParam();
    const int frames = rate * 3;
    const auto input = testSignal (rate, channels, frames);

    FlacStreamEncoder encoder;
    ASSERT_TRUE (encoder.init (rate, channels));
    const auto header = bytesOf (encoder.streamHeader());
    ASSERT_EQ (header.substr (0, 4), "fLaC");

    // Uneven pieces, as the streaming thread takes them from the ring.
    std::vector<std::string> pieces;
    for (int done = 0, i = 0; done < frames; ++i)
    {
        const int n = std::min (frames - done, std::array<int, 4> { 480, 37, 4410, 1000 }[(size_t) (i % 4)]);
        std::vector<uint8_t> out;
        encoder.encode (input.data() + (size_t) (done * channels), n, out);
        pieces.push_back (bytesOf (out));
        done += n;
    }

    std::string whole = header;
    for (const auto& p : pieces)
        whole += p;

    const auto all = decodeFlac (whole);
    ASSERT_TRUE (all.ok);
    EXPECT_EQ (all.errors, 0);
    EXPECT_EQ (all.sampleRate, rate);
    EXPECT_EQ (all.channels, channels);
    EXPECT_EQ (all.totalSamples, 0u) << "the length of an endless stream is unknown";
    EXPECT_EQ (all.firstFrameSample, 0u);

    // Only the last unfinished block may still be inside the encoder.
    ASSERT_GT (all.samples.size(), input.size() - (size_t) (4608 * channels));
    EXPECT_TRUE (std::equal (all.samples.begin(), all.samples.end(), input.begin()));

    // A listener that joins later reads the header, then the pieces from the
    // next one on: each starts on a frame boundary.
    size_t from = pieces.size() / 2;
    while (pieces[from].empty())
        ++from;

    std::string late = header;
    for (size_t i = from; i < pieces.size(); ++i)
        late += pieces[i];

    const auto joined = decodeFlac (late);
    ASSERT_TRUE (joined.ok);
    EXPECT_EQ (joined.errors, 0);
    ASSERT_GT (joined.firstFrameSample, 0u);
    ASSERT_FALSE (joined.samples.empty());
    EXPECT_TRUE (std::equal (joined.samples.begin(), joined.samples.end(),
                             input.begin() + (std::ptrdiff_t) (joined.firstFrameSample * (uint64_t) channels)));
    EXPECT_EQ (joined.firstFrameSample * (uint64_t) channels + joined.samples.size(), all.samples.size());
}

INSTANTIATE_TEST_SUITE_P (Formats, FlacEncoderRoundTrip,
                          ::testing::Values (Format { 44100, 1 }, Format { 44100, 2 }, Format { 48000, 1 }, Format { 48000, 2 }),
                          [] (const auto& info) { return std::to_string (info.param.rate) + "Hz_" + std::to_string (info.param.channels) + "ch"; });

TEST (FlacEncoder, ARestartForgetsTheUnfinishedFrameAndStartsOver)
{
    const auto input = testSignal (48000, 2, 48000);
    FlacStreamEncoder encoder;
    ASSERT_TRUE (encoder.init (48000, 2));

    std::vector<uint8_t> before;
    encoder.encode (input.data(), 1000, before); // leaves an unfinished block
    ASSERT_TRUE (encoder.restart());

    std::vector<uint8_t> after;
    encoder.encode (input.data() + 2 * 20000, 20000, after);

    const auto decoded = decodeFlac (bytesOf (encoder.streamHeader()) + bytesOf (after));
    ASSERT_TRUE (decoded.ok);
    EXPECT_EQ (decoded.errors, 0);
    EXPECT_EQ (decoded.firstFrameSample, 0u);
    ASSERT_FALSE (decoded.samples.empty());
    EXPECT_TRUE (std::equal (decoded.samples.begin(), decoded.samples.end(), input.begin() + 2 * 20000));
}

TEST (FlacEncoder, RefusesWhatItCannotCarry)
{
    FlacStreamEncoder encoder;
    EXPECT_FALSE (encoder.init (48000, 3));
    EXPECT_FALSE (encoder.init (0, 2));
    EXPECT_TRUE (encoder.streamHeader().empty());

    std::vector<uint8_t> out;
    const int16_t samples[4] {};
    encoder.encode (samples, 2, out);
    EXPECT_TRUE (out.empty());
}

//==============================================================================
namespace
{
const std::string flacReplyHead = "HTTP/1.1 200 OK\r\n"
                                  "Content-Type: audio/flac\r\n"
                                  "Cache-Control: no-cache, no-store\r\n"
                                  "Connection: close\r\n"
                                  "Access-Control-Allow-Origin: *\r\n"
                                  "\r\n";

std::string exchange (const std::string& request)
{
    TestClient c;

    if (! c.connect() || ! c.send (request))
        return {};

    return c.readAll (3000);
}

struct LosslessServer : ::testing::Test
{
    Listeners mp3;
    Listeners flac;
    FlacStreamEncoder encoder;
    std::unique_ptr<HttpServer> server;

    void SetUp() override
    {
        ASSERT_TRUE (encoder.init (48000, 2));
        flac.setStreamHeader (encoder.streamHeader());
        server = std::make_unique<HttpServer> (mp3, nullptr, &flac);
        ASSERT_TRUE (server->start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override
    {
        if (server != nullptr)
            server->stop();
    }
};
} // namespace

TEST_F (LosslessServer, RepliesWithTheHeadThenTheStreamHeaderThenWholeFrames)
{
    TestClient c;
    ASSERT_TRUE (c.connect());
    ASSERT_TRUE (c.send ("GET /stream.flac HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto header = bytesOf (encoder.streamHeader());
    const auto got = c.readExactly (flacReplyHead.size() + header.size());
    EXPECT_EQ (got, flacReplyHead + header);
    ASSERT_TRUE (testing_support::eventually ([&] { return flac.count() == 1; }));
    EXPECT_EQ (mp3.count(), 0);

    const auto input = testSignal (48000, 2, 24000);
    std::vector<uint8_t> frames;
    encoder.encode (input.data(), 24000, frames);
    ASSERT_FALSE (frames.empty());
    flac.send (frames);

    const auto body = c.readExactly (frames.size());
    const auto decoded = decodeFlac (header + body);
    EXPECT_EQ (decoded.errors, 0);
    EXPECT_TRUE (std::equal (decoded.samples.begin(), decoded.samples.end(), input.begin()));
}

// The engine sets each run's stream header; the frames of the run before,
// at its rate, must not reach a listener of the new one.
TEST_F (LosslessServer, ANewStreamHeaderForgetsTheRecentFrames)
{
    flac.keepRecentFrames (Listeners::maxRecentBytes, 48000);
    TestClient first;
    ASSERT_TRUE (first.connect() && first.send ("GET /stream.flac HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE (testing_support::eventually ([&] { return flac.count() == 1; }));

    const auto input = testSignal (48000, 2, 24000);
    std::vector<uint8_t> frames;
    const int samples = encoder.encode (input.data(), 24000, frames);
    ASSERT_FALSE (frames.empty());
    flac.send (frames, samples);

    FlacStreamEncoder at44;
    ASSERT_TRUE (at44.init (44100, 2));
    flac.setStreamHeader (at44.streamHeader());

    TestClient second;
    ASSERT_TRUE (second.connect() && second.send ("GET /stream.flac HTTP/1.1\r\n\r\n"));
    ASSERT_EQ (second.readHeader().rfind ("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ (second.readAll (300), bytesOf (at44.streamHeader())) << "frames of the run before under the new header";
}

TEST_F (LosslessServer, AQueryIsNotFoundAsOnTheOtherRoutes)
{
    const auto reference = exchange ("GET /stream?x HTTP/1.1\r\n\r\n");
    ASSERT_EQ (reference.rfind ("HTTP/1.1 404", 0), 0u);

    for (const auto* request : { "GET /stream.flac?x HTTP/1.1\r\n\r\n", "GET /stream.flac?x=1 HTTP/1.1\r\n\r\n",
                                 "GET /stream.flac/ HTTP/1.1\r\n\r\n", "GET /stream.FLAC HTTP/1.1\r\n\r\n" })
        EXPECT_EQ (exchange (request), reference) << request;

    EXPECT_EQ (flac.count(), 0);
}

TEST_F (LosslessServer, ShareTheListenerCapWithMp3)
{
    // Full with MP3 listeners: the lossless lane is full too, and the other way round.
    TestSeams::setMp3ListenerCount (mp3, Admission::maxListeners);
    EXPECT_EQ (exchange ("GET /stream.flac HTTP/1.1\r\n\r\n"), Admission::listenersFullReply());

    TestSeams::setMp3ListenerCount (mp3, 0);
    TestSeams::setMp3ListenerCount (flac, Admission::maxListeners);
    EXPECT_EQ (exchange ("GET /stream HTTP/1.1\r\n\r\n"), Admission::listenersFullReply());
    TestSeams::setMp3ListenerCount (flac, 0);
}

// The status page is what desktop players and older clients read: its text
// stays as it always was, and a lossless listener is one more listener on it.
TEST_F (LosslessServer, TheStatusPageKeepsItsTextAndCountsLosslessListeners)
{
    TestClient c;
    ASSERT_TRUE (c.connect());
    ASSERT_TRUE (c.send ("GET /stream.flac HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE (testing_support::eventually ([&] { return flac.count() == 1; }));

    const auto page = exchange ("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ (page.find ("stream.flac"), std::string::npos) << page;
    EXPECT_NE (page.find ("Listeners: <strong>1</strong>"), std::string::npos) << page;
}

//==============================================================================
namespace
{
/** A listener of one lane that reads everything on a thread of its own, or,
    stalled, never reads at all and keeps a tiny receive buffer. */
struct Listener
{
    Listener (const char* path, bool stalled)
    {
        connected = client.connect (3000, stalled ? 4096 : (8 << 20), stalled ? 4096 : 0)
                 && client.send (std::string ("GET ") + path + " HTTP/1.1\r\n\r\n")
                 && client.readHeader().find ("200 OK") != std::string::npos;

        if (! stalled)
            thread = std::thread ([this]
            {
                while (! done)
                {
                    pollfd p { client.handle(), POLLIN, 0 };

                    if (::poll (&p, 1, 10) <= 0)
                        continue;

                    char buf[65536];
                    const auto n = ::recv (client.handle(), buf, sizeof (buf), 0);

                    if (n <= 0)
                        break;

                    std::lock_guard<std::mutex> lock (mutex);
                    bytes.append (buf, (size_t) n);
                }
            });
    }

    ~Listener()
    {
        done = true;

        if (thread.joinable())
            thread.join();
    }

    std::string received()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return bytes;
    }

    TestClient client;
    bool connected = false;
    std::atomic<bool> done { false };
    std::mutex mutex;
    std::string bytes;
    std::thread thread;
};

struct LosslessStreamer : ::testing::Test
{
    static constexpr int rate = 48000;
    static constexpr int channels = 2;
    AudioStreamer streamer;

    void SetUp() override
    {
        streamer.setFormat (rate, channels);
        streamer.createRing (rate * 4 * channels);
        streamer.startThread();
        ASSERT_TRUE (testing_support::eventually ([&] { return streamer.isListening(); }));
    }

    void TearDown() override { streamer.shutdown(); }

    int64_t flacFrames() { return TestSeams::flacEncoderOf (streamer).getFramesEncoded(); }

    /** Plays the samples into the streamer as a host would, a 10 ms block at
        a time and twice as fast as real time, never so fast that the
        streaming thread's backlog rule would drop any. */
    void play (const std::vector<int16_t>& samples)
    {
        const int block = rate / 100;

        for (size_t at = 0; at < samples.size(); at += (size_t) (block * channels))
        {
            const int n = (int) std::min<size_t> ((size_t) (block * channels), samples.size() - at);
            streamer.write (samples.data() + at, n, channels);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    /** Where in a lossless listener's samples the audio played after its
        arrival begins, all of it that it holds there, bit for bit: after at
        most a second of the audio from before. npos when it is not there. */
    static size_t startOfLive (const Decoded& decoded, const std::vector<int16_t>& played)
    {
        const auto& got = decoded.samples;

        for (size_t at = 0; at <= std::min (got.size(), (size_t) (rate * channels)); at += channels)
            if (got.size() - at <= played.size() && std::equal (got.begin() + (std::ptrdiff_t) at, got.end(), played.begin()))
                return at;

        return std::string::npos;
    }

    /** How many samples of the audio played after its arrival a lossless
        listener holds whole; 0 when they are not there. */
    static size_t liveSamples (const Decoded& decoded, const std::vector<int16_t>& played)
    {
        const auto at = startOfLive (decoded, played);
        return at == std::string::npos ? 0 : decoded.samples.size() - at;
    }

    /** Every frame follows the one before it: none twice, none missing. */
    static bool contiguous (const Decoded& decoded)
    {
        for (size_t i = 1; i < decoded.frameStarts.size(); ++i)
            if (decoded.frameStarts[i] != decoded.frameStarts[i - 1] + 1152)
                return false;

        return ! decoded.frameStarts.empty();
    }

    static int wholeMp3Frames (const std::string& bytes)
    {
        int count = 0;
        size_t at = 0;

        while (at + 4 <= bytes.size())
        {
            const int size = Mp3Encoder::frameSizeAt ((const uint8_t*) bytes.data() + at);

            if (size <= 0 || at + (size_t) size > bytes.size())
                break;

            at += (size_t) size;
            ++count;
        }

        return count;
    }
};
} // namespace

TEST_F (LosslessStreamer, EncodesFlacOnlyWhileALosslessListenerIsConnected)
{
    const auto second = testSignal (rate, channels, rate);

    {
        Listener mp3Listener ("/stream", false);
        ASSERT_TRUE (mp3Listener.connected);
        ASSERT_TRUE (testing_support::eventually ([&] { return streamer.getMp3Listeners().count() == 1; }));
        play (second);
        ASSERT_TRUE (testing_support::eventually ([&] { return mp3Listener.received().size() > 30000; }));
        EXPECT_EQ (flacFrames(), 0) << "FLAC work with nobody on the lossless lane";

        Listener flacListener ("/stream.flac", false);
        ASSERT_TRUE (flacListener.connected);
        ASSERT_TRUE (testing_support::eventually ([&] { return streamer.getFlacListeners().count() == 1; }));
        EXPECT_EQ (streamer.getListenerCount(), 2) << "the mute counts lossless listeners";

        const auto input = testSignal (rate, channels, rate);
        play (input);
        ASSERT_TRUE (testing_support::eventually ([&] { return flacFrames() > 20; }));

        // The stream starts with at most the last second of the audio before
        // the listener's arrival, then carries what followed it bit for bit,
        // all but the unfinished block.
        const auto wanted = input.size() - (size_t) (4608 * channels);
        EXPECT_TRUE (testing_support::eventually ([&] { return liveSamples (decodeFlac (flacListener.received()), input) >= wanted; }));
        const auto decoded = decodeFlac (flacListener.received());
        EXPECT_EQ (decoded.errors, 0);
        EXPECT_TRUE (contiguous (decoded));
        const auto live = startOfLive (decoded, input);
        ASSERT_NE (live, std::string::npos) << "the audio after the listener's arrival is not in its stream whole";
        ASSERT_GE (decoded.samples.size() - live, wanted);
        EXPECT_GE (live, (size_t) (rate * channels * 4 / 10)) << "the first listener's player starts with too little";
        EXPECT_TRUE (std::equal (decoded.samples.begin(), decoded.samples.begin() + (std::ptrdiff_t) live,
                                 second.end() - (std::ptrdiff_t) live))
            << "what comes before it is not the end of the audio before it";
    }

    // Gone: the work stops with the next pass.
    ASSERT_TRUE (testing_support::eventually ([&] { streamer.write (second.data(), 960, channels); return streamer.getFlacListeners().count() == 0; }));
    const auto framesThen = flacFrames();
    play (second);
    EXPECT_EQ (flacFrames(), framesThen);
    EXPECT_EQ (streamer.getBacklogSamplesDropped(), 0);
}

TEST_F (LosslessStreamer, AStalledListenerOfOneLaneHoldsBackNoneOfTheOther)
{
    // Long enough for a stalled listener to miss the stall rule's count of
    // batches once its socket's buffers are full.
    const auto input = testSignal (rate, channels, rate * 8);

    // A stalled lossless listener; the MP3 one gets every frame.
    {
        Listener stalled ("/stream.flac", true);
        Listener reader ("/stream", false);
        ASSERT_TRUE (stalled.connected && reader.connected);
        ASSERT_TRUE (testing_support::eventually ([&] { return streamer.getListenerCount() == 2; }));

        play (input);
        const int expected = (int) (input.size() / channels / 1152);
        EXPECT_TRUE (testing_support::eventually ([&] { return wholeMp3Frames (reader.received()) >= expected - 1; }))
            << wholeMp3Frames (reader.received()) << " of " << expected << " MP3 frames";
        EXPECT_TRUE (testing_support::eventually ([&] { return streamer.getFlacListeners().count() == 0; }))
            << "the stall rule drops the stalled lossless listener";
    }

    ASSERT_TRUE (testing_support::eventually ([&] { streamer.write (input.data(), 960, channels); return streamer.getListenerCount() == 0; }));
    // Nothing left over for the next lossless stream to start with.
    ASSERT_TRUE (testing_support::eventually ([&] { return streamer.getNumQueued() == 0; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    // A stalled MP3 listener; the lossless one gets every sample.
    {
        Listener stalled ("/stream", true);
        Listener reader ("/stream.flac", false);
        ASSERT_TRUE (stalled.connected && reader.connected);
        ASSERT_TRUE (testing_support::eventually ([&] { return streamer.getListenerCount() == 2; }));

        play (input);
        const auto wanted = input.size() - (size_t) (4608 * channels);
        EXPECT_TRUE (testing_support::eventually ([&] { return liveSamples (decodeFlac (reader.received()), input) >= wanted; }));
        const auto decoded = decodeFlac (reader.received());
        EXPECT_EQ (decoded.errors, 0);
        EXPECT_TRUE (contiguous (decoded));
        EXPECT_NE (startOfLive (decoded, input), std::string::npos) << "the lossless listener missed some of the audio";
        EXPECT_TRUE (testing_support::eventually ([&] { return streamer.getMp3Listeners().count() == 0; }))
            << "the stall rule drops the stalled MP3 listener";
    }

    EXPECT_EQ (streamer.getBacklogSamplesDropped(), 0);
}

// A player that starts with an empty buffer stutters until it has built one
// up in real time; a listener who joins a running lane is given, after the
// stream header, the newest second or so of the frames the others already
// got, at once, and the live frames carry on from the last of them.
TEST_F (LosslessStreamer, ALaterListenerGetsTheNewestWholeFramesAtOnceThenTheLiveOnes)
{
    const auto input = testSignal (rate, channels, rate * 3);
    const auto twoSeconds = std::vector<int16_t> (input.begin(), input.begin() + 2 * rate * channels);
    const auto lastSecond = std::vector<int16_t> (input.begin() + 2 * rate * channels, input.end());

    Listener first ("/stream.flac", false);
    ASSERT_TRUE (first.connected);
    ASSERT_TRUE (testing_support::eventually ([&] { return streamer.getFlacListeners().count() == 1; }));
    play (twoSeconds);
    const auto wanted = twoSeconds.size() - (size_t) (4608 * channels);
    ASSERT_TRUE (testing_support::eventually ([&] { return decodeFlac (first.received()).samples.size() >= wanted; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    const auto firstStream = first.received();

    // Nothing plays while the second one joins: what it reads is the burst alone.
    TestClient second;
    ASSERT_TRUE (second.connect() && second.send ("GET /stream.flac HTTP/1.1\r\n\r\n"));
    ASSERT_EQ (second.readHeader().rfind ("HTTP/1.1 200 OK\r\n", 0), 0u);
    const auto header = bytesOf (TestSeams::flacEncoderOf (streamer).streamHeader());
    ASSERT_EQ (second.readExactly (header.size()), header);
    const auto burst = second.readAll (500);

    ASSERT_GE (burst.size(), 2u) << "no frames before the live ones";
    EXPECT_EQ ((uint8_t) burst[0], 0xff);
    EXPECT_EQ ((uint8_t) burst[1] & 0xfe, 0xf8) << "the burst starts inside a frame";
    ASSERT_GE (firstStream.size(), burst.size());
    EXPECT_EQ (firstStream.compare (firstStream.size() - burst.size(), burst.size(), burst), 0)
        << "the burst is not the newest frames the lane sent, as the encoder made them";

    const auto burstDecoded = decodeFlac (header + burst);
    EXPECT_EQ (burstDecoded.errors, 0);
    const auto burstSeconds = (double) burstDecoded.samples.size() / channels / rate;
    EXPECT_GE (burstSeconds, 0.4) << "too little to start a player's buffer";
    EXPECT_LE (burstSeconds, 1.1) << "more than a second behind the live frames";

    // The live frames follow the burst's last one: no frame twice, none missing.
    play (lastSecond);
    std::string stream = header + burst;
    ASSERT_TRUE (testing_support::eventually ([&]
    {
        stream += second.readAll (20);
        const auto d = decodeFlac (stream);
        return d.firstFrameSample != UINT64_MAX && d.firstFrameSample * channels + d.samples.size() >= input.size() - (size_t) (4608 * channels);
    }));

    const auto decoded = decodeFlac (stream);
    EXPECT_EQ (decoded.errors, 0);
    ASSERT_GT (decoded.frameStarts.size(), 2u);
    for (size_t i = 1; i < decoded.frameStarts.size(); ++i)
        ASSERT_EQ (decoded.frameStarts[i], decoded.frameStarts[i - 1] + 1152) << "frame " << i;
    EXPECT_TRUE (std::equal (decoded.samples.begin(), decoded.samples.end(),
                             input.begin() + (std::ptrdiff_t) (decoded.firstFrameSample * channels)));
}
