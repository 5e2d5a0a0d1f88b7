// The streaming thread end to end: a tone goes through the ring, the encoder and
// the fan-out to real /stream listeners, and ffprobe and ffmpeg judge the bytes.

#include "AudioStreamer.h"
#include "encoders/Mp3Encoder.h"
#include "../support/TestClient.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>

using namespace test_client;

namespace
{
std::string run (const std::string& command)
{
    std::string out;

    if (auto* p = ::popen (command.c_str(), "r"))
    {
        char buf[4096];
        size_t n;

        while ((n = fread (buf, 1, sizeof (buf), p)) > 0)
            out.append (buf, n);

        ::pclose (p);
    }

    return out;
}

juce::File writeTemp (const std::string& bytes, const char* suffix)
{
    auto f = juce::File::createTempFile (suffix);
    f.replaceWithData (bytes.data(), bytes.size());
    return f;
}

/** Frequency of the strongest tone, from the zero crossings of a clean sine. */
double dominantFrequency (const std::vector<int16_t>& s, int rate)
{
    int first = -1, last = -1, crossings = 0;

    for (size_t i = 1; i < s.size(); ++i)
    {
        if (s[i - 1] < 0 && s[i] >= 0)
        {
            if (first < 0)
                first = (int) i;
            else
                ++crossings;

            last = (int) i;
        }
    }

    return crossings > 0 ? crossings * (double) rate / (last - first) : 0.0;
}

double rms (const std::vector<int16_t>& s)
{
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
    const auto messages = run ("ffmpeg -v error -nostdin -y -i '" + in.getFullPathName().toStdString() + "' -f f32le '" + out.getFullPathName().toStdString() + "' 2>&1");

    if (errors != nullptr)
        *errors = messages;

    juce::MemoryBlock data;
    out.loadFileAsData (data);
    std::vector<float> samples (data.getSize() / sizeof (float));
    std::memcpy (samples.data(), data.getData(), samples.size() * sizeof (float));
    in.deleteFile();
    out.deleteFile();
    return samples;
}

struct Stream : ::testing::TestWithParam<std::pair<int, int>>
{
};
} // namespace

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

    const auto t1 = Clock::now();
    while (streamer.getMp3Listeners().count() != 2 && msSince (t1) < 3000)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_EQ (streamer.getMp3Listeners().count(), 2);

    // The whole tone, in host-sized blocks; the ring holds four seconds.
    const int frames = rate * seconds;
    std::vector<int16_t> pcm ((size_t) (frames * channels));

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[(size_t) (i * channels + c)] = (int16_t) std::lround (12000.0 * std::sin (2.0 * M_PI * toneHz * i / rate));

    // As fast as the streaming thread takes it, but never a backlog that only a
    // stall builds (that one is skipped to bring listeners back to live).
    for (int pos = 0; pos < frames; pos += 512)
    {
        while (streamer.getNumQueued() > rate / 5 * channels)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        const int n = std::min (512, frames - pos);
        streamer.write (pcm.data() + pos * channels, n * channels, channels);
    }

    // Every whole MP3 frame of the tone, and nothing else.
    const int mp3Frames = frames / 1152;
    const size_t expectedBytes = (size_t) std::floor (mp3Frames * 144.0 * 320000.0 / rate);
    const auto streamA = a.readExactly (expectedBytes - 1100, 10000);
    const auto streamB = b.readExactly (streamA.size(), 10000);
    streamer.shutdown();

    ASSERT_GE (streamA.size(), expectedBytes - 1100);
    EXPECT_TRUE (streamA == streamB) << streamA.size() << " / " << streamB.size();

    // Every frame starts where the previous one ends, from the very first byte.
    size_t pos = 0, count = 0;
    while (pos + 4 <= streamA.size())
    {
        const int size = Mp3Encoder::frameSizeAt ((const uint8_t*) streamA.data() + pos);
        ASSERT_GT (size, 0) << "no frame header at byte " << pos;

        if (pos + (size_t) size > streamA.size())
            break; // this capture ends inside the frame

        pos += (size_t) size;
        ++count;
    }
    EXPECT_GE (count, (size_t) mp3Frames - 2);

    const auto file = writeTemp (streamA.substr (0, pos), ".mp3");
    const auto path = file.getFullPathName().toStdString();

    const auto stream = run ("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,bit_rate,channels "
                             "-of default=noprint_wrappers=1 '" + path + "'");
    EXPECT_NE (stream.find ("codec_name=mp3\n"), std::string::npos) << stream;
    EXPECT_NE (stream.find ("sample_rate=" + std::to_string (rate) + "\n"), std::string::npos) << stream;
    EXPECT_NE (stream.find ("bit_rate=320000\n"), std::string::npos) << stream;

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
    const auto errors = run ("ffmpeg -v error -nostdin -y -i '" + path + "' -ac 1 -f s16le '"
                             + raw.getFullPathName().toStdString() + "' 2>&1");
    EXPECT_EQ (errors, "");

    juce::MemoryBlock decoded;
    raw.loadFileAsData (decoded);
    std::vector<int16_t> samples (decoded.getSize() / 2);
    std::memcpy (samples.data(), decoded.getData(), samples.size() * 2);

    ASSERT_GT (samples.size(), (size_t) rate * 2);
    const std::vector<int16_t> middle (samples.begin() + rate / 4, samples.end() - rate / 4);
    const double hz = dominantFrequency (middle, rate);
    std::cout << "[ measured ] " << rate << " Hz x" << channels << ": " << streamA.size() << " bytes, "
              << count << " frames, tone " << hz << " Hz, level " << rms (middle) << std::endl;
    EXPECT_NEAR (hz, toneHz, 2.0);
    EXPECT_NEAR (rms (middle), kStreamGain * 12000.0 / std::sqrt (2.0), 400.0);

    file.deleteFile();
    raw.deleteFile();
}

INSTANTIATE_TEST_SUITE_P (Formats, Stream,
                          ::testing::Values (std::make_pair (48000, 2), std::make_pair (44100, 2), std::make_pair (32000, 2),
                                             std::make_pair (48000, 1), std::make_pair (44100, 1), std::make_pair (32000, 1)),
                          [] (const auto& info) { return std::to_string (info.param.first) + "x" + std::to_string (info.param.second); });

TEST (StreamShutdown, IsBoundedWithAStalledListenerAndASlowRequest)
{
    AudioStreamer streamer;
    ASSERT_TRUE (startStreaming (streamer, 48000, 2));

    TestClient stalled, silent;
    ASSERT_TRUE (stalled.connect (3000, 4096) && stalled.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE (silent.connect());

    // Keep audio flowing in real time, as a host does, to a listener that never reads.
    std::atomic<bool> feeding { true };
    std::thread host ([&]
    {
        std::vector<int16_t> block (1024, 3000);

        while (feeding)
        {
            streamer.write (block.data(), 1024, 2);
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    EXPECT_EQ (streamer.getMp3Listeners().count(), 1);

    const auto t1 = Clock::now();
    streamer.shutdown();
    const int took = msSince (t1);
    feeding = false;
    host.join();

    std::cout << "[ measured ] streamer shutdown with a stalled listener and a silent request: " << took << " ms" << std::endl;
    EXPECT_LT (took, 1500);
    EXPECT_FALSE (streamer.isThreadRunning());
    EXPECT_FALSE (streamer.getHttpServer().isThreadRunning());
    EXPECT_FALSE (streamer.isListening());
    EXPECT_EQ (streamer.getMp3Listeners().count(), 0);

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
            const double expectedLevel = kStreamGain * (sig.square ? 1.0 : 1.0 / std::sqrt (2.0));
            std::cout << "[ measured ] " << sig.name << " at full scale, " << rate << " x" << channels
                      << ": peak " << peak << ", level " << level << std::endl;

            EXPECT_LT (peak, sig.square ? 0.8 : 0.6) << sig.name << " " << rate;
            EXPECT_NEAR (level, expectedLevel, 0.05 * expectedLevel) << sig.name << " " << rate;
        }
    }
}

// After the streaming thread has been held up (a busy machine, a debugger),
// listeners must come back to live instead of playing seconds late for the rest
// of their session. A player is modelled frame by frame from the arrival times
// of the bytes: it starts after a prebuffer, plays in real time and, when it runs
// dry, resumes as soon as the next frame is there. Numbered clicks in the host's
// signal, found again by ffmpeg in the decoded stream, give its delay behind the
// host before and after the stall.
TEST (StreamStall, ListenersReturnToLiveWithinASecondAfterTheStreamingThreadWasHeldUp)
{
    constexpr int rate = 48000, channels = 2, block = 480;
    constexpr int clickEvery = rate / 2, clickUnit = 96; // click k lasts (k + 1) units
    constexpr int frameSamples = 1152, frameBytes = 960; // 320 kbit/s at 48 kHz
    constexpr double prebufferS = 0.3, stallS = 2.0;
    constexpr int seconds = 8;

    AudioStreamer streamer;
    ASSERT_TRUE (startStreaming (streamer, rate, channels));

    TestClient listener;
    ASSERT_TRUE (listener.connect (3000, 8 << 20));
    listener.send ("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_NE (listener.readHeader().find ("audio/mpeg"), std::string::npos);

    const auto t0 = Clock::now();
    auto now = [t0] { return std::chrono::duration<double> (Clock::now() - t0).count(); };

    std::vector<std::pair<double, size_t>> arrivals; // time, bytes received so far
    std::string bytes;
    std::atomic<bool> done { false };
    std::thread reader ([&]
    {
        while (! done)
        {
            pollfd p { listener.fd, POLLIN, 0 };

            if (::poll (&p, 1, 5) <= 0)
                continue;

            char buf[65536];
            const auto n = ::recv (listener.fd, buf, sizeof (buf), 0);

            if (n <= 0)
                break;

            bytes.append (buf, (size_t) n);
            arrivals.push_back ({ now(), bytes.size() });
        }
    });

    // The host: silence with a numbered click every half second, in real time.
    std::vector<double> clickPushedAt;
    std::thread host ([&]
    {
        std::vector<int16_t> samples ((size_t) block * channels);
        auto next = Clock::now();

        for (int64_t frame = 0; frame < (int64_t) rate * seconds; frame += block)
        {
            for (int i = 0; i < block; ++i)
            {
                const auto k = (frame + i) / clickEvery, phase = (frame + i) % clickEvery;
                const bool inClick = phase < (k + 1) * clickUnit;
                const auto v = (int16_t) (inClick ? ((phase / 3) % 2 == 0 ? 20000 : -20000) : 0);
                samples[(size_t) i * channels] = samples[(size_t) i * channels + 1] = v;
            }

            streamer.write (samples.data(), (int) samples.size(), channels);

            if (frame % clickEvery == 0)
                clickPushedAt.push_back (now());

            next += std::chrono::microseconds (1000000LL * block / rate);
            std::this_thread::sleep_until (next);
        }
    });

    // Hold the streaming thread up for two seconds, the way a stall does: it
    // blocks on the listeners' lock in the middle of a pass.
    std::this_thread::sleep_for (std::chrono::milliseconds (2000));
    int64_t droppedBeforeStall = -1;
    double stallStartedAt = 0, stallEndedAt = 0;

    {
        std::lock_guard<std::mutex> stall (TestSeams::lockOf (streamer.getMp3Listeners()));
        droppedBeforeStall = streamer.getBacklogSamplesDropped();
        stallStartedAt = now();
        std::this_thread::sleep_for (std::chrono::duration<double> (stallS));
        stallEndedAt = now();
        std::cout << "[ measured ] stall from " << stallStartedAt << " s to " << stallEndedAt << " s" << std::endl;
    }

    host.join();
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    done = true;
    reader.join();

    EXPECT_EQ (droppedBeforeStall, 0) << "nothing is skipped in normal operation";
    EXPECT_GT (streamer.getBacklogSamplesDropped(), (int64_t) rate * channels) << "the stall's backlog was skipped";

    // When each frame is complete at the listener, and when the player plays it.
    const auto frames = bytes.size() / frameBytes;
    ASSERT_GT (frames, 100u);
    std::vector<double> plays (frames);
    size_t a = 0;

    for (size_t f = 0; f < frames; ++f)
    {
        while (arrivals[a].second < (f + 1) * frameBytes)
            ++a;

        plays[f] = f == 0 ? arrivals[a].first + prebufferS
                          : std::max (arrivals[a].first, plays[f - 1] + (double) frameSamples / rate);
    }

    // Each click in the decoded stream, known by its length; the decoder's own
    // fixed delay cancels out against the delay before the stall.
    const auto decoded = decode (std::vector<uint8_t> (bytes.begin(), bytes.begin() + (long) (frames * frameBytes)));
    const auto length = decoded.size() / channels;
    double before = -1;
    int after = 0;

    for (size_t i = 0; i < length; ++i)
    {
        if (std::abs (decoded[i * channels]) < 0.15f)
            continue;

        size_t end = i;

        for (size_t j = i; j < std::min (length, i + (size_t) clickEvery / 4); ++j)
            if (std::abs (decoded[j * channels]) >= 0.15f)
                end = j;

        const auto k = (size_t) std::lround ((double) (end + 1 - i) / clickUnit) - 1;
        const auto f = std::min (i / frameSamples, frames - 1);
        const double playedAt = plays[f] + (double) (i % frameSamples) / rate;
        i = end + (size_t) clickEvery / 4;

        if (k >= clickPushedAt.size())
            continue;

        const double delay = playedAt - clickPushedAt[k];
        std::cout << "[ measured ] click " << k << " pushed at " << clickPushedAt[k] << " s, " << delay * 1000.0 << " ms behind" << std::endl;

        if (clickPushedAt[k] < stallStartedAt - 0.1)
            before = delay; // the last one before the stall
        else if (clickPushedAt[k] >= stallEndedAt + 1.0 && before >= 0)
        {
            EXPECT_LT (delay, before + 0.25) << "click " << k << " is still late a second after the stall";
            ++after;
        }
    }

    EXPECT_GE (before, 0.0) << "no click decoded before the stall";
    EXPECT_GE (after, 3) << "too few clicks decoded after the stall";
}
