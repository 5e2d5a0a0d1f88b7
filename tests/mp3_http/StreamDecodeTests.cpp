// The streaming thread end to end: a tone goes through the ring, the encoder and
// the fan-out to real /stream listeners, and ffprobe and ffmpeg judge the bytes.

#include "AudioStreamer.h"
#include "Mp3Encoder.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace mp3_http_test;

namespace
{
// Runs a shell command and returns what it wrote to standard output. Standard error is included
// just where the command itself says 2>&1, and the exit status is not passed on, so callers judge
// by the text. If the pipe cannot be opened, the result is an empty string.
std::string run (const std::string& command)
{
    std::string out;

    if (auto* p = ::popen (command.c_str(), "r"))
    {
        char buf[4096];
        size_t n;

        // The count goes to append because fread adds no terminator and the last chunk is usually
        // shorter than the buffer.
        while ((n = fread (buf, 1, sizeof (buf), p)) > 0)
            out.append (buf, n);

        ::pclose (p);
    }

    return out;
}

// The caller owns the file and has to delete it; nothing here removes it when the returned object
// goes away.
juce::File writeTemp (const std::string& bytes, const char* suffix)
{
    auto f = juce::File::createTempFile (suffix);
    f.replaceWithData (bytes.data(), bytes.size());
    return f;
}

/** Frequency of the strongest tone, from the zero crossings of a clean sine. */
double dominantFrequency (const std::vector<int16_t>& s, int rate)
{
    // Counts whole periods between the first and the last upward crossing, so the first one opens
    // the interval and is not itself counted. At 48000 Hz, crossings at samples 48, 96 and 144
    // give 2 periods over 96 samples: 2 * 48000 / 96 = 1000 Hz.
    int first = -1, last = -1, crossings = 0;

    for (size_t i = 1; i < s.size(); ++i)
    {
        // Only the step from negative to non-negative counts, once per period. Zero belongs to the
        // upper side, so a sample of exactly 0 cannot be counted twice.
        if (s[i - 1] < 0 && s[i] >= 0)
        {
            if (first < 0)
                first = (int) i;
            else
                ++crossings;

            last = (int) i;
        }
    }

    // With fewer than two crossings there is no full period to measure; returning 0 also avoids
    // dividing by last - first when both are the same.
    return crossings > 0 ? crossings * (double) rate / (last - first) : 0.0;
}

double rms (const std::vector<int16_t>& s)
{
    // Summed in double: a single full-scale square is already about 1.07e9, and a few of them
    // would overflow an int.
    double sum = 0;
    for (auto v : s)
        sum += (double) v * v;
    return s.empty() ? 0.0 : std::sqrt (sum / (double) s.size());
}

// The encoder halves its input for headroom and the codec plays back 9/8 of
// what it was given.
constexpr double kStreamGain = 0.5 * 1.125;

/** Decodes MP3 bytes with ffmpeg into interleaved floats, in the stream's own
    channel layout; error messages go to *errors. */
std::vector<float> decode (const std::vector<uint8_t>& mp3, std::string* errors = nullptr)
{
    const auto in = writeTemp (std::string (mp3.begin(), mp3.end()), ".mp3");
    const auto out = juce::File::createTempFile (".f32");
    // At -v error a clean decode prints nothing, so an empty string means no complaint. -nostdin
    // keeps ffmpeg off the test runner's input, and -y lets it write to the output path without
    // asking. No -ac is given, which keeps the channels interleaved as they were encoded.
    const auto messages = run ("ffmpeg -v error -nostdin -y -i '" + in.getFullPathName().toStdString() + "' -f f32le '" + out.getFullPathName().toStdString() + "' 2>&1");

    if (errors != nullptr)
        *errors = messages;

    juce::MemoryBlock data;
    out.loadFileAsData (data);
    // If ffmpeg wrote nothing, this is an empty vector and the copy below moves zero bytes;
    // callers check the size before they use the samples.
    std::vector<float> samples (data.getSize() / sizeof (float));
    std::memcpy (samples.data(), data.getData(), samples.size() * sizeof (float));
    in.deleteFile();
    out.deleteFile();
    return samples;
}

// The parameter is the sample rate in Hz followed by the channel count.
struct Stream : ::testing::TestWithParam<std::pair<int, int>>
{
};
} // namespace

// Pushes three seconds of a 1 kHz sine through a running streamer to two listeners, then checks
// the captured bytes in stages: both captures agree, the frame headers chain without gaps, ffprobe
// sees the same format and frame count, and the decoded tone has the right pitch and level. Later
// stages use the whole-frame prefix found by the header walk.
TEST_P (Stream, PlayersDecodeTheToneAtTheStreamFormat)
{
    const auto [rate, channels] = GetParam();
    constexpr double toneHz = 1000.0;
    constexpr int seconds = 3;

    AudioStreamer streamer;
    ASSERT_TRUE (startStreaming (streamer, rate, channels));

    TestClient a, b;
    ASSERT_TRUE (a.connect (3000, 4 << 20) && b.connect (3000, 4 << 20));
    a.send ("GET /stream HTTP/1.1\r\n\r\n");
    b.send ("GET /stream.mp3 HTTP/1.1\r\n\r\n");
    ASSERT_NE (a.readHeader().find ("audio/mpeg"), std::string::npos);
    ASSERT_NE (b.readHeader().find ("audio/mpeg"), std::string::npos);

    // A reply header does not prove that the listener is already counted. Both must be in before
    // the first sample is pushed, or one could miss the opening frames and the byte comparison
    // below would fail.
    const auto t1 = Clock::now();
    while (streamer.httpServer.clientCount.load() != 2 && msSince (t1) < 3000)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_EQ (streamer.httpServer.clientCount.load(), 2);

    // The whole tone, in host-sized blocks; the ring holds four seconds.
    const int frames = rate * seconds;
    std::vector<int16_t> pcm ((size_t) (frames * channels));

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[(size_t) (i * channels + c)] = (int16_t) std::lround (12000.0 * std::sin (2.0 * M_PI * toneHz * i / rate));

    for (int pos = 0; pos < frames; pos += 512)
    {
        const int n = std::min (512, frames - pos);
        // The second argument counts samples over all channels, not frames. At 44100 Hz the 132300
        // frames end in a short block of 204, which is 408 samples in stereo.
        streamer.pushSamples (pcm.data() + pos * channels, n * channels, channels);
        streamer.notify();
    }

    // Every whole MP3 frame of the tone, and nothing else.
    const int mp3Frames = frames / 1152;
    // A frame holds 1152 samples per channel and averages 144 * bitrate / rate bytes. At 48000 Hz
    // that is 144000 / 1152 = 125 frames of 960 bytes, 120000 in all; at 44100 Hz, 114 whole
    // frames of about 1044.9 bytes, rounded down to 119118.
    const size_t expectedBytes = (size_t) std::floor (mp3Frames * 144.0 * 320000.0 / rate);
    // Asking for 1100 bytes less than the estimate keeps the read from hanging on the very last
    // frames. The second listener is asked for as many bytes as the first one got, so the two
    // captures can be compared directly.
    const auto streamA = a.readExactly (expectedBytes - 1100, 10000);
    const auto streamB = b.readExactly (streamA.size(), 10000);
    streamer.shutdown();

    ASSERT_GE (streamA.size(), expectedBytes - 1100);
    EXPECT_TRUE (streamA == streamB) << streamA.size() << " / " << streamB.size();

    // Every frame starts where the previous one ends, from the very first byte.
    size_t pos = 0, count = 0;
    // An MPEG audio header is four bytes long, so the walk stops when fewer than that remain.
    while (pos + 4 <= streamA.size())
    {
        const int size = Mp3Encoder::frameSizeAt ((const uint8_t*) streamA.data() + pos);
        ASSERT_GT (size, 0) << "no frame header at byte " << pos;

        if (pos + (size_t) size > streamA.size())
            break; // this capture ends inside the frame

        pos += (size_t) size;
        ++count;
    }
    // The 1100 bytes left out can cost two frames: at 48000 Hz, 118900 / 960 gives 123 whole
    // frames out of 125.
    EXPECT_GE (count, (size_t) mp3Frames - 2);

    // The file is cut at the last complete frame, so a truncated tail can neither upset ffmpeg nor
    // make the packet count differ from count.
    const auto file = writeTemp (streamA.substr (0, pos), ".mp3");
    const auto path = file.getFullPathName().toStdString();

    const auto stream = run ("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,bit_rate,channels "
                             "-of default=noprint_wrappers=1 '" + path + "'");
    // The newline in each searched text makes the value match to its end; a longer number with the
    // same first digits would not pass.
    EXPECT_NE (stream.find ("codec_name=mp3\n"), std::string::npos) << stream;
    EXPECT_NE (stream.find ("sample_rate=" + std::to_string (rate) + "\n"), std::string::npos) << stream;
    EXPECT_NE (stream.find ("bit_rate=320000\n"), std::string::npos) << stream;

    // Frame sizes follow from 144 * 320000 / rate. At 44100 Hz the result is 1044.9, so frames
    // come with and without a padding byte. The spaces around each number stop part of one, such
    // as 44, from matching.
    const std::string allowed = rate == 48000 ? " 960 " : rate == 32000 ? " 1440 " : " 1044 1045 ";
    const auto packets = run ("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 '" + path + "'");
    int packetCount = 0;
    for (const auto& line : juce::StringArray::fromLines (juce::String (packets)))
    {
        if (line.isEmpty())
            continue;

        ++packetCount;
        EXPECT_NE (allowed.find (" " + line.toStdString() + " "), std::string::npos) << "packet of " << line;
    }
    EXPECT_EQ ((size_t) packetCount, count);

    // Decoding reports no error, and gives back the tone.
    const auto raw = juce::File::createTempFile (".s16");
    // Mixing down to one channel gives the crossing counter a single waveform. Both channels carry
    // the same tone, so the level is unchanged.
    const auto errors = run ("ffmpeg -v error -nostdin -y -i '" + path + "' -ac 1 -f s16le '"
                             + raw.getFullPathName().toStdString() + "' 2>&1");
    EXPECT_EQ (errors, "");

    juce::MemoryBlock decoded;
    raw.loadFileAsData (decoded);
    std::vector<int16_t> samples (decoded.getSize() / 2);
    std::memcpy (samples.data(), decoded.getData(), samples.size() * 2);

    // Has to stop the test here: the trimming below takes a quarter second off each end and needs
    // that many samples to exist.
    ASSERT_GT (samples.size(), (size_t) rate * 2);
    const std::vector<int16_t> middle (samples.begin() + rate / 4, samples.end() - rate / 4);
    const double hz = dominantFrequency (middle, rate);
    std::cout << "[ measured ] " << rate << " Hz x" << channels << ": " << streamA.size() << " bytes, "
              << count << " frames, tone " << hz << " Hz, level " << rms (middle) << std::endl;
    EXPECT_NEAR (hz, toneHz, 2.0);
    // The expected level is 0.5625 * 12000 / sqrt(2), about 4773, so anything from roughly 4373 to
    // 5173 passes.
    EXPECT_NEAR (rms (middle), kStreamGain * 12000.0 / std::sqrt (2.0), 400.0);

    file.deleteFile();
    raw.deleteFile();
}

// Test names must be made of letters, digits and underscores, hence the x between the numbers, as
// in 48000x2.
INSTANTIATE_TEST_SUITE_P (Formats, Stream,
                          ::testing::Values (std::make_pair (48000, 2), std::make_pair (44100, 2), std::make_pair (32000, 2),
                                             std::make_pair (48000, 1), std::make_pair (44100, 1), std::make_pair (32000, 1)),
                          [] (const auto& info) { return std::to_string (info.param.first) + "x" + std::to_string (info.param.second); });

// Shutdown must return in bounded time while one client has asked for the stream and stopped
// reading, another has connected without sending a request, and the host still pushes audio.
TEST (StreamShutdown, IsBoundedWithAStalledListenerAndASlowRequest)
{
    AudioStreamer streamer;
    ASSERT_TRUE (startStreaming (streamer, 48000, 2));

    TestClient stalled, silent;
    ASSERT_TRUE (stalled.connect (3000, 4096) && stalled.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE (silent.connect());

    // Keep audio flowing in real time, as a host does, to a listener that never reads.
    std::atomic<bool> feeding { true };
    // The thread uses the streamer and the flag by reference, so it must be joined before either
    // goes out of scope.
    std::thread host ([&]
    {
        // 1024 samples are 512 stereo frames, about 10.7 ms at 48000 Hz, which the 10 ms sleep
        // below roughly matches.
        std::vector<int16_t> block (1024, 3000);

        while (feeding)
        {
            streamer.pushSamples (block.data(), 1024, 2);
            streamer.notify();
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    // The silent connection is not counted, as it never asked for the stream.
    EXPECT_EQ (streamer.httpServer.clientCount.load(), 1);

    const auto t1 = Clock::now();
    // The feeder is stopped only after this returns, so pushSamples and notify keep arriving while
    // the streamer shuts down.
    streamer.shutdown();
    const int took = msSince (t1);
    feeding = false;
    host.join();

    std::cout << "[ measured ] streamer shutdown with a stalled listener and a silent request: " << took << " ms" << std::endl;
    EXPECT_LT (took, 1500);
    EXPECT_FALSE (streamer.isThreadRunning());
    EXPECT_FALSE (streamer.httpServer.isThreadRunning());
    EXPECT_FALSE (streamer.listening.load());
    EXPECT_EQ (streamer.httpServer.clientCount.load(), 0);

    TestClient probe;
    EXPECT_FALSE (probe.connect());
}

TEST (StreamLevel, FullScaleInputStaysClean)
{
    // Loud masters reach full scale; the codec's fixed-point transform must not
    // overflow on them. Without headroom these came back with peaks of 1.4 to
    // 2.9 times the input and bursts of noise.
    const struct { const char* name; bool square; double hz; } signals[] = {
        { "sine 440 Hz", false, 440.0 }, { "sine 40 Hz", false, 40.0 }, { "square 100 Hz", true, 100.0 },
    };

    // Drives the encoder directly, without streamer or sockets, so a bad level here points at the
    // encoding itself.
    for (const auto& sig : signals)
    {
        for (const auto [rate, channels] : { std::make_pair (48000, 2), std::make_pair (44100, 1) })
        {
            Mp3Encoder e;
            ASSERT_TRUE (e.init (rate, channels, 320));
            const int frames = rate * 2;
            std::vector<int16_t> pcm ((size_t) (frames * channels));

            for (int i = 0; i < frames; ++i)
            {
                const double v = std::sin (2.0 * M_PI * sig.hz * i / rate);
                for (int c = 0; c < channels; ++c)
                    pcm[(size_t) (i * channels + c)] = (int16_t) (sig.square ? (v >= 0 ? 32767 : -32767) : std::lround (32767.0 * v));
            }

            std::vector<uint8_t> mp3;
            // The length is in frames per channel, although the buffer holds frames * channels
            // samples.
            e.encode (pcm.data(), frames, mp3);
            std::string errors;
            const auto decoded = decode (mp3, &errors);
            EXPECT_EQ (errors, "");
            ASSERT_GT (decoded.size(), (size_t) rate);

            // The middle second: past the codec's start-up and the last, partial frames.
            const std::vector<float> middle (decoded.begin() + (std::ptrdiff_t) decoded.size() / 4, decoded.end() - (std::ptrdiff_t) decoded.size() / 4);
            float peak = 0;
            double sum = 0;
            for (auto v : middle)
            {
                peak = std::max (peak, std::abs (v));
                sum += (double) v * v;
            }

            const double level = std::sqrt (sum / (double) middle.size());
            // A square wave's RMS equals its amplitude, 0.5625 here; a sine's is that over
            // sqrt(2), about 0.398. The check below allows 5 percent either way.
            const double expectedLevel = kStreamGain * (sig.square ? 1.0 : 1.0 / std::sqrt (2.0));
            std::cout << "[ measured ] " << sig.name << " at full scale, " << rate << " x" << channels
                      << ": peak " << peak << ", level " << level << std::endl;

            // A sine should peak near 0.5625, so 0.6 is a tight limit. A square wave overshoots at
            // its edges once the codec drops the highest harmonics, and needs the wider one.
            EXPECT_LT (peak, sig.square ? 0.8 : 0.6) << sig.name << " " << rate;
            EXPECT_NEAR (level, expectedLevel, 0.05 * expectedLevel) << sig.name << " " << rate;
        }
    }
}
