// Relay latency: from a block entering processBlock to the bytes of the MP3
// frame holding its last sample leaving for the Icecast server.
//
//   vorna-bench-relay-latency [--seconds S]
//
// The tool links the plug-in's code and writes a relay.conf (in an
// XDG_CONFIG_HOME of its own) that points the relay at a loopback port where it
// plays the server's part: it asks for credentials as Icecast does, answers 200
// and timestamps every read. Blocks of music are pushed through processBlock in real
// time from a thread at real-time priority, as a DAW's audio thread runs.
//
// Needs port 3000: run it in a network namespace of its own.

#include "BenchSupport.h"
#include "PluginProcessor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{
constexpr int kRate = 48000;
constexpr int kFrames = 512;
constexpr int kMp3Frame = 1152;
constexpr int kFrameBytes = 960; // 320 kbit/s at 48000 Hz

int64_t realtimeNs()
{
    timespec ts {};
    clock_gettime (CLOCK_REALTIME, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/** The server's side of a source connection: reads the request, says yes, and
    records when each byte of the body arrived. */
class FakeIcecast
{
public:
    FakeIcecast()
    {
        listener = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (listener, (sockaddr*) &a, sizeof a);
        ::listen (listener, 4);
        socklen_t len = sizeof a;
        ::getsockname (listener, (sockaddr*) &a, &len);
        port = ntohs (a.sin_port);
        thread = std::thread ([this] { serve(); });
    }

    ~FakeIcecast()
    {
        running = false;
        ::shutdown (listener, SHUT_RDWR);
        if (const int fd = client.load(); fd >= 0)
            ::shutdown (fd, SHUT_RDWR);
        thread.join();
        ::close (listener);
        if (const int fd = client.load(); fd >= 0)
            ::close (fd);
    }

    int getPort() const { return port; }

    /** Body bytes and, per read, (time, body bytes so far). */
    void take (std::string& body, std::vector<std::pair<int64_t, size_t>>& reads)
    {
        std::lock_guard<std::mutex> lock (mutex);
        body = received;
        reads = arrivals;
    }

private:
    void serve()
    {
        sched_param param {};
        param.sched_priority = 60;
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);

        // As Icecast does: libshout first asks without credentials, is told to
        // authenticate, and comes back on a new connection with them.
        while (running)
        {
            const int fd = ::accept (listener, nullptr, nullptr);
            if (fd < 0)
                return;

            client = fd;
            std::string request;
            char buf[65536];

            while (running && request.find ("\r\n\r\n") == std::string::npos)
            {
                const auto n = ::recv (fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append (buf, (size_t) n);
            }

            const auto end = request.find ("\r\n\r\n");

            if (end == std::string::npos || request.find ("Authorization:") == std::string::npos)
            {
                const std::string no = "HTTP/1.0 401 Authentication Required\r\n"
                                       "WWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\nContent-Length: 0\r\n\r\n";
                ::send (fd, no.data(), no.size(), MSG_NOSIGNAL);
                client = -1;
                ::close (fd);
                continue;
            }

            const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
            ::send (fd, ok.data(), ok.size(), MSG_NOSIGNAL);

            {
                std::lock_guard<std::mutex> lock (mutex);
                received = request.substr (end + 4);
                arrivals.emplace_back (realtimeNs(), received.size());
            }

            while (running)
            {
                const auto n = ::recv (fd, buf, sizeof buf, 0);
                const auto t = realtimeNs();
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> lock (mutex);
                received.append (buf, (size_t) n);
                arrivals.emplace_back (t, received.size());
            }

            return;
        }
    }

    int listener = -1, port = 0;
    std::atomic<int> client { -1 };
    std::atomic<bool> running { true };
    std::thread thread;
    std::mutex mutex;
    std::string received;
    std::vector<std::pair<int64_t, size_t>> arrivals;
};
} // namespace

int main (int argc, char** argv)
{
    double seconds = 30.0;

    for (int i = 1; i < argc; ++i)
        if (std::string (argv[i]) == "--seconds" && i + 1 < argc)
            seconds = std::max (2.0, std::atof (argv[++i]));

    FakeIcecast server;

    const auto home = juce::File::createTempFile ("relay-bench");
    home.getChildFile ("vorna").createDirectory();
    home.getChildFile ("vorna/relay.conf")
        .replaceWithText ("url = icecast://127.0.0.1:" + juce::String (server.getPort()) + "/bench.mp3\npassword = bench\n");
    ::chmod (home.getChildFile ("vorna/relay.conf").getFullPathName().toRawUTF8(), 0600);
    ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

    int failures = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        VelmarStreamProcessor processor;
        processor.setPlayConfigDetails (2, 2, kRate, kFrames);
        processor.prepareToPlay (kRate, kFrames);

        const auto& relay = processor.getStreamer().getRelay();

        for (int i = 0; i < 500 && relay.getStatus().state != IcecastRelay::State::onAir; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        if (relay.getStatus().state != IcecastRelay::State::onAir)
        {
            std::fprintf (stderr, "vorna-bench-relay-latency: the relay did not go on air (%s)\n",
                          relay.getStatus().describe().toRawUTF8());
            return 1;
        }

        sched_param param {};
        param.sched_priority = 70;
        const bool realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
        std::fprintf (stderr, "vorna-bench-relay-latency: pushing at %s priority\n", realtime ? "real-time" : "normal");

        const auto music = bench::makeMusic (kRate, seconds);
        const int blocks = (int) (music[0].size() / kFrames);
        std::vector<int64_t> pushed;
        juce::AudioBuffer<float> buffer (2, kFrames);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::nanoseconds ((int64_t) kFrames * 1000000000 / kRate);

        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, music[(size_t) c].data() + (size_t) b * kFrames, kFrames);

            std::this_thread::sleep_until (next);
            next += period;
            pushed.push_back (realtimeNs());
            processor.processBlock (buffer, midi);
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        const auto status = relay.getStatus();

        std::string body;
        std::vector<std::pair<int64_t, size_t>> reads;
        server.take (body, reads);

        // Nothing was queued before the relay went on air, so the relay's n-th
        // frame is the encoder's n-th: the one that ends at sample (n + 1) * 1152.
        std::vector<double> ms, floorMs;
        const int warmup = 20;

        for (int b = warmup; b < (int) pushed.size(); ++b)
        {
            const int64_t lastSample = (int64_t) (b + 1) * kFrames - 1;
            const auto frame = (size_t) (lastSample / kMp3Frame);
            const int completing = (int) (((int64_t) (frame + 1) * kMp3Frame - 1) / kFrames);
            const size_t offset = frame * kFrameBytes;

            if (offset >= body.size() || completing >= (int) pushed.size())
                break;

            int64_t arrival = -1;

            for (const auto& [t, total] : reads)
                if (total > offset)
                {
                    arrival = t;
                    break;
                }

            if (arrival < 0)
                continue;

            ms.push_back ((double) (arrival - pushed[(size_t) b]) * 1e-6);
            floorMs.push_back ((double) (pushed[(size_t) completing] - pushed[(size_t) b]) * 1e-6);
        }

        const bool aligned = body.size() >= 4 && (uint8_t) body[0] == 0xff && status.framesDropped == 0;

        if (ms.empty() || ! aligned)
        {
            std::fprintf (stderr, "vorna-bench-relay-latency: nothing measured (%zu body bytes, %lld dropped)\n",
                          body.size(), (long long) status.framesDropped);
            ++failures;
        }
        else
        {
            std::printf ("{\"figure\": \"relay latency\", \"samples\": %zu, \"median_ms\": %.3f, \"p99_ms\": %.3f, "
                         "\"floor_median_ms\": %.3f, \"floor_p99_ms\": %.3f, \"frames_sent\": %lld, \"blocks_pushed\": %zu}\n",
                         ms.size(), bench::median (ms), bench::percentile (ms, 99.0),
                         bench::median (floorMs), bench::percentile (floorMs, 99.0),
                         (long long) status.framesSent, pushed.size());
            std::fflush (stdout);
        }

        processor.releaseResources();
    }

    home.deleteRecursively();
    return failures == 0 ? 0 : 3;
}
