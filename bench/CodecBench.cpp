// Encoder speed against reference encoders, in alternating rounds on the same audio.
//
//   vorna-bench-codec [--rounds N] [--seconds S]     prints one JSON line per figure
//   vorna-bench-codec --write-wav PATH RATE SECONDS   writes the test signal
//
// mp3: shine through Mp3Encoder against libmp3lame, both CBR 320 kbit/s joint stereo.
// opus: OpusStreamEncoder at 48000 Hz and at 44100 Hz input (resampling included)
// against bare libopus fed the same 48000 Hz audio with the same settings.
// flac: FlacStreamEncoder against libFLAC's own `flac` command at the same
// compression level on the same audio (written to a WAV file first); the
// command's CPU time is its process's, file reading and writing included.

#include "BenchSupport.h"
#include "encoders/FlacStreamEncoder.h"
#include "encoders/Mp3Encoder.h"
#include "encoders/OpusStreamEncoder.h"

#include <lame/lame.h>
#include <opus.h>

#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <stdexcept>

namespace
{
constexpr int kChunkFrames = 4800; // what the streaming thread hands over per pass at 48 kHz

/** Seconds of CPU time a run takes, measured on this thread's clock so that time
    spent descheduled by the other engineers' builds does not count. */
double threadSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Timing
{
    double cpu = 0.0, wall = 0.0;
    size_t bytes = 0;
};

Timing timed (const std::function<size_t()>& body)
{
    const double c0 = threadSeconds();
    const auto w0 = bench::nowNs();
    const size_t bytes = body();
    return { threadSeconds() - c0, (double) (bench::nowNs() - w0) * 1e-9, bytes };
}

size_t encodeShine (const std::vector<int16_t>& pcm, int rate)
{
    Mp3Encoder enc;
    if (! enc.init (rate, 2, 320))
        throw std::runtime_error ("shine refused the format");

    std::vector<uint8_t> out;
    out.reserve (16384);
    size_t total = 0;
    const int frames = (int) (pcm.size() / 2);

    for (int pos = 0; pos < frames; pos += kChunkFrames)
    {
        out.clear();
        enc.encode (pcm.data() + 2 * pos, std::min (kChunkFrames, frames - pos), out);
        total += out.size();
    }

    return total;
}

size_t encodeLame (const std::vector<int16_t>& pcm, int rate, int* qualityOut = nullptr)
{
    lame_global_flags* gf = lame_init();
    lame_set_num_channels (gf, 2);
    lame_set_in_samplerate (gf, rate);
    lame_set_out_samplerate (gf, rate);
    lame_set_VBR (gf, vbr_off);
    lame_set_brate (gf, 320);
    lame_set_mode (gf, JOINT_STEREO);
    lame_set_bWriteVbrTag (gf, 0);

    if (lame_init_params (gf) < 0)
        throw std::runtime_error ("lame refused the format");

    if (qualityOut != nullptr)
        *qualityOut = lame_get_quality (gf);

    std::vector<unsigned char> out ((size_t) (1.25 * kChunkFrames) + 7200);
    size_t total = 0;
    const int frames = (int) (pcm.size() / 2);

    for (int pos = 0; pos < frames; pos += kChunkFrames)
    {
        const int n = lame_encode_buffer_interleaved (gf, const_cast<short*> (pcm.data() + 2 * pos),
                                                      std::min (kChunkFrames, frames - pos), out.data(), (int) out.size());
        total += (size_t) std::max (0, n);
    }

    total += (size_t) std::max (0, lame_encode_flush (gf, out.data(), (int) out.size()));
    lame_close (gf);
    return total;
}

size_t encodeOpusWrapper (const std::vector<int16_t>& pcm, int rate)
{
    OpusStreamEncoder enc;
    if (! enc.init (rate, 2, 256))
        throw std::runtime_error ("opus refused the format");

    size_t total = 0;
    const OpusStreamEncoder::PacketSink sink = [&total] (const unsigned char*, int size) { total += (size_t) size; };
    const int chunk = rate / 10;
    const int frames = (int) (pcm.size() / 2);

    for (int pos = 0; pos < frames; pos += chunk)
        enc.encode (pcm.data() + 2 * pos, std::min (chunk, frames - pos), sink);

    return total;
}

size_t encodeOpusBare (const std::vector<int16_t>& pcm)
{
    int error = 0;
    OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (error != OPUS_OK || enc == nullptr)
        throw std::runtime_error ("libopus refused the format");

    opus_encoder_ctl (enc, OPUS_SET_BITRATE (256000));
    opus_encoder_ctl (enc, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl (enc, OPUS_SET_COMPLEXITY (10));
    opus_encoder_ctl (enc, OPUS_SET_BANDWIDTH (OPUS_BANDWIDTH_FULLBAND));

    std::vector<unsigned char> packet (4000);
    size_t total = 0;
    const int frames = (int) (pcm.size() / 2);

    for (int pos = 0; pos + 480 <= frames; pos += 480)
        total += (size_t) std::max (0, opus_encode (enc, pcm.data() + 2 * pos, 480, packet.data(), (int) packet.size()));

    opus_encoder_destroy (enc);
    return total;
}

size_t encodeFlac (const std::vector<int16_t>& pcm, int rate)
{
    FlacStreamEncoder enc;
    if (! enc.init (rate, 2))
        throw std::runtime_error ("libFLAC refused the format");

    std::vector<uint8_t> out;
    out.reserve (65536);
    size_t total = enc.streamHeader().size();
    const int frames = (int) (pcm.size() / 2);

    for (int pos = 0; pos < frames; pos += kChunkFrames)
    {
        out.clear();
        enc.encode (pcm.data() + 2 * pos, std::min (kChunkFrames, frames - pos), out);
        total += out.size();
    }

    return total;
}

double childrenSeconds()
{
    rusage u {};
    getrusage (RUSAGE_CHILDREN, &u);
    return (double) (u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

/** The flac command on the WAV file: its CPU time, and the size it wrote. */
Timing flacCommand (const std::string& wav, const std::string& out)
{
    const std::string command = "flac -s -f -" + std::to_string (FlacStreamEncoder::compressionLevel)
                              + " --no-seektable -o '" + out + "' '" + wav + "'";
    const double c0 = childrenSeconds();
    const auto w0 = bench::nowNs();

    if (std::system (command.c_str()) != 0)
        throw std::runtime_error ("the flac command failed");

    Timing t { childrenSeconds() - c0, (double) (bench::nowNs() - w0) * 1e-9, 0 };
    FILE* f = std::fopen (out.c_str(), "rb");

    if (f != nullptr)
    {
        std::fseek (f, 0, SEEK_END);
        t.bytes = (size_t) std::ftell (f);
        std::fclose (f);
    }

    return t;
}

void printStats (const char* figure, const std::map<std::string, std::vector<Timing>>& runs,
                 double seconds, const std::string& extra)
{
    std::printf ("{\"figure\": \"%s\", \"audio_seconds\": %.1f, \"rounds\": %zu", figure, seconds,
                 runs.begin()->second.size());

    for (const auto& [name, timings] : runs)
    {
        std::vector<double> cpu, wall;
        for (const auto& t : timings)
        {
            cpu.push_back (t.cpu);
            wall.push_back (t.wall);
        }

        std::printf (", \"%s_cpu_s\": %.4f, \"%s_wall_s\": %.4f, \"%s_xrt\": %.2f, \"%s_bytes\": %zu",
                     name.c_str(), bench::median (cpu), name.c_str(), bench::median (wall),
                     name.c_str(), seconds / bench::median (cpu), name.c_str(), timings.front().bytes);
    }

    std::printf ("%s}\n", extra.c_str());
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    int rounds = 5;
    double seconds = 60.0;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];

        if (arg == "--write-wav" && i + 3 < argc)
        {
            const int rate = std::atoi (argv[i + 2]);
            const auto pcm = bench::toInterleavedPcm16 (bench::makeMusic (rate, std::atof (argv[i + 3])));
            return bench::writeWav (argv[i + 1], pcm, rate) ? 0 : 1;
        }

        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max (1.0, std::atof (argv[++i]));
        else
        {
            std::fprintf (stderr, "usage: vorna-bench-codec [--rounds N] [--seconds S] | --write-wav PATH RATE SECONDS\n");
            return 2;
        }
    }

    const auto pcm48 = bench::toInterleavedPcm16 (bench::makeMusic (48000, seconds));
    const auto pcm44 = bench::toInterleavedPcm16 (bench::makeMusic (44100, seconds));

    // mp3: shine and LAME alternate, and swap who goes first every round.
    {
        std::map<std::string, std::vector<Timing>> runs;
        int lameQuality = -1;
        encodeLame (pcm48, 48000, &lameQuality); // warm both up once
        encodeShine (pcm48, 48000);

        for (int r = 0; r < rounds; ++r)
        {
            auto shine = [&] { runs["shine"].push_back (timed ([&] { return encodeShine (pcm48, 48000); })); };
            auto lame = [&] { runs["lame"].push_back (timed ([&] { return encodeLame (pcm48, 48000); })); };
            if (r % 2 == 0) { shine(); lame(); } else { lame(); shine(); }
        }

        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r)
            ratios.push_back (runs["lame"][(size_t) r].cpu / runs["shine"][(size_t) r].cpu);

        char extra[160];
        std::snprintf (extra, sizeof extra, ", \"ratio\": %.2f, \"lame_quality\": %d, \"rate\": 48000",
                       bench::median (ratios), lameQuality);
        printStats ("mp3 encode ratio", runs, seconds, extra);
    }

    // opus: the wrapper at both input rates against bare libopus, in rotating order.
    {
        std::map<std::string, std::vector<Timing>> runs;
        encodeOpusBare (pcm48);

        for (int r = 0; r < rounds; ++r)
        {
            std::function<void()> steps[3] = {
                [&] { runs["wrapper48k"].push_back (timed ([&] { return encodeOpusWrapper (pcm48, 48000); })); },
                [&] { runs["wrapper44k"].push_back (timed ([&] { return encodeOpusWrapper (pcm44, 44100); })); },
                [&] { runs["bare48k"].push_back (timed ([&] { return encodeOpusBare (pcm48); })); }
            };

            for (int s = 0; s < 3; ++s)
                steps[(r + s) % 3]();
        }

        std::vector<double> r48, r44;
        for (int r = 0; r < rounds; ++r)
        {
            r48.push_back (runs["wrapper48k"][(size_t) r].cpu / runs["bare48k"][(size_t) r].cpu);
            r44.push_back (runs["wrapper44k"][(size_t) r].cpu / runs["bare48k"][(size_t) r].cpu);
        }

        char extra[160];
        std::snprintf (extra, sizeof extra, ", \"ratio48k\": %.3f, \"ratio44k\": %.3f, \"kbps\": 256",
                       bench::median (r48), bench::median (r44));
        printStats ("opus encode", runs, seconds, extra);
    }

    // flac: the lane's encoder and the flac command, alternating.
    {
        char dir[] = "/tmp/vorna-bench-flac-XXXXXX";
        if (::mkdtemp (dir) == nullptr)
            return 1;

        const std::string wav = std::string (dir) + "/music.wav", out = std::string (dir) + "/music.flac";
        bench::writeWav (wav, pcm48, 48000);
        std::map<std::string, std::vector<Timing>> runs;
        encodeFlac (pcm48, 48000);

        for (int r = 0; r < rounds; ++r)
        {
            auto lane = [&] { runs["lane"].push_back (timed ([&] { return encodeFlac (pcm48, 48000); })); };
            auto command = [&] { runs["command"].push_back (flacCommand (wav, out)); };
            if (r % 2 == 0) { lane(); command(); } else { command(); lane(); }
        }

        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r)
            ratios.push_back (runs["command"][(size_t) r].cpu / runs["lane"][(size_t) r].cpu);

        std::remove (wav.c_str());
        std::remove (out.c_str());
        ::rmdir (dir);

        char extra[200];
        std::snprintf (extra, sizeof extra, ", \"ratio\": %.2f, \"level\": %u, \"lane_kbps\": %.0f, \"rate\": 48000",
                       bench::median (ratios), FlacStreamEncoder::compressionLevel,
                       (double) runs["lane"].front().bytes * 8.0 / seconds / 1000.0);
        printStats ("flac encode", runs, seconds, extra);
    }

    return 0;
}
