// Delivery latency, measured from outside the plug-in's code: this tool links it,
// pushes blocks through processBlock in real time, and captures the loopback
// packets with kernel timestamps.
//
//   vorna-bench-latency [--seconds S] [--rtp] [--jitter] [--peer-wait S]
//
// mp3 latency: per block, from its push to the first byte of the MP3 frame that
// holds its last sample reaching the listener's socket.
// rtp latency (--rtp, needs a WebRTC peer that connects by itself, for example
// bench/webrtc_peers.py): music in runs with short pauses; from pushing the first
// block after a pause to the first RTP packet leaving.
// rtp jitter (--jitter, with such a peer): the mp3 latency run waits for the
// peer first, so the same steady music also goes out as RTP; the figure is the
// gap between one RTP packet and the next less the 10 ms of audio each holds.
//
// Needs CAP_NET_RAW and port 3000: run it through scripts/offline-net.

#include "BenchSupport.h"
#include "PluginProcessor.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opus.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace
{
constexpr int kRate = 48000;
constexpr int kFrames = 512;
constexpr int kMp3Frame = 1152;

int64_t realtimeNs()
{
    timespec ts {};
    clock_gettime (CLOCK_REALTIME, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct Packet
{
    int64_t ns = 0;     // kernel timestamp, CLOCK_REALTIME
    int type = 0;       // PACKET_HOST (arriving) or PACKET_OUTGOING (leaving)
    int proto = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0;
    uint8_t tcpFlags = 0;
    int payload = 0;    // bytes above TCP or UDP
    uint8_t first[2] {};
};

/** Every IPv4 packet on the loopback interface, with its kernel receive time. */
class Capture
{
public:
    ~Capture() { stop(); }

    bool start()
    {
        fd = ::socket (AF_PACKET, SOCK_DGRAM, htons (ETH_P_IP));
        if (fd < 0)
            return false;

        sockaddr_ll addr {};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons (ETH_P_IP);
        addr.sll_ifindex = (int) if_nametoindex ("lo");
        int on = 1, buf = 8 << 20;
        timeval tv { 0, 100000 };
        ::setsockopt (fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        if (::bind (fd, (sockaddr*) &addr, sizeof addr) != 0)
            return false;

        thread = std::thread ([this] { loop(); });
        return true;
    }

    std::vector<Packet> stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close (fd);
        fd = -1;
        std::lock_guard<std::mutex> lock (mutex);
        return packets;
    }

private:
    void loop()
    {
        uint8_t data[128];
        char control[256];

        while (running)
        {
            sockaddr_ll from {};
            iovec iov { data, sizeof data };
            msghdr msg {};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;

            const ssize_t n = ::recvmsg (fd, &msg, 0);
            if (n < 20)
                continue;

            Packet p;
            p.ns = realtimeNs();
            for (auto* c = CMSG_FIRSTHDR (&msg); c != nullptr; c = CMSG_NXTHDR (&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                {
                    timespec ts;
                    std::memcpy (&ts, CMSG_DATA (c), sizeof ts);
                    p.ns = (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
                }

            p.type = from.sll_pkttype;
            const int ihl = (data[0] & 0x0f) * 4;
            const int total = (data[2] << 8) | data[3];
            p.proto = data[9];

            if (n < ihl + 20)
                continue;

            const uint8_t* l4 = data + ihl;
            p.sport = (uint16_t) ((l4[0] << 8) | l4[1]);
            p.dport = (uint16_t) ((l4[2] << 8) | l4[3]);

            if (p.proto == IPPROTO_TCP)
            {
                p.seq = ((uint32_t) l4[4] << 24) | ((uint32_t) l4[5] << 16) | ((uint32_t) l4[6] << 8) | l4[7];
                p.tcpFlags = l4[13];
                p.payload = total - ihl - (l4[12] >> 4) * 4;
            }
            else if (p.proto == IPPROTO_UDP)
            {
                p.payload = total - ihl - 8;
                if (n >= ihl + 10)
                {
                    p.first[0] = l4[8];
                    p.first[1] = l4[9];
                }
            }
            else
                continue;

            std::lock_guard<std::mutex> lock (mutex);
            packets.push_back (p);
        }
    }

    int fd = -1;
    std::atomic<bool> running { true };
    std::thread thread;
    std::mutex mutex;
    std::vector<Packet> packets;
};

/** RTP from the plug-in: version 2, not an RTCP type. Loopback hands every
    packet to the capture once, on its way in, microseconds after it left. */
bool isRtp (const Packet& p)
{
    const int pt = p.first[1] & 0x7f;
    return p.proto == IPPROTO_UDP && p.type == PACKET_HOST && (p.first[0] & 0xc0) == 0x80
        && ! (pt >= 72 && pt <= 76) && p.payload > 12;
}

bool waitForPeer (VelmarStreamProcessor& processor, double peerWait)
{
    for (int i = 0; i < (int) (peerWait * 100) && processor.getStreamer().getWebRtc().getConnectedPeerCount() < 1; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    if (processor.getStreamer().getWebRtc().getConnectedPeerCount() >= 1)
        return true;

    std::fprintf (stderr, "vorna-bench-latency: no WebRTC peer connected\n");
    return false;
}

/** Pushes blocks through processBlock at the pace of real audio. */
class Pusher
{
public:
    explicit Pusher (VelmarStreamProcessor& p) : processor (p) {}

    /** fill prepares block b and says whether to push it at all. Returns the
        realtime clock just before each push (-1 for blocks left out). */
    std::vector<int64_t> run (const std::function<bool (int, juce::AudioBuffer<float>&)>& fill, int blocks)
    {
        std::vector<int64_t> pushed;
        juce::AudioBuffer<float> buffer (2, kFrames);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::nanoseconds ((int64_t) kFrames * 1000000000 / kRate);

        for (int b = 0; b < blocks; ++b)
        {
            const bool push = fill (b, buffer);
            std::this_thread::sleep_until (next);
            next += period;

            if (! push)
            {
                pushed.push_back (-1);
                continue;
            }

            pushed.push_back (realtimeNs());
            processor.processBlock (buffer, midi);
        }

        return pushed;
    }

private:
    VelmarStreamProcessor& processor;
};

void printLatency (const char* figure, const std::vector<double>& ms, const std::vector<double>& floorMs, const std::string& extra)
{
    std::printf ("{\"figure\": \"%s\", \"samples\": %zu, \"median_ms\": %.3f, \"p99_ms\": %.3f, "
                 "\"floor_median_ms\": %.3f, \"floor_p99_ms\": %.3f%s}\n",
                 figure, ms.size(), bench::median (ms), bench::percentile (ms, 99.0),
                 bench::median (floorMs), bench::percentile (floorMs, 99.0), extra.c_str());
    std::fflush (stdout);
}

/** Byte offsets of the MPEG-1 Layer III frames in a stream body. */
std::vector<size_t> mp3FrameOffsets (const std::string& body)
{
    static const int kbps[16] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
    static const int rates[4] = { 44100, 48000, 32000, 0 };
    std::vector<size_t> offsets;
    size_t pos = 0;

    while (pos + 4 <= body.size())
    {
        const auto* h = reinterpret_cast<const uint8_t*> (body.data() + pos);
        if (h[0] != 0xff || (h[1] & 0xfe) != 0xfa)
            break;

        const int bitrate = kbps[h[2] >> 4], rate = rates[(h[2] >> 2) & 3];
        if (bitrate == 0 || rate == 0)
            break;

        offsets.push_back (pos);
        pos += (size_t) (144 * bitrate * 1000 / rate + ((h[2] >> 1) & 1));
    }

    return offsets;
}

bool measureMp3 (VelmarStreamProcessor& processor, Capture& capture, double seconds, std::vector<Packet>& packets)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (3000);
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::connect (fd, (sockaddr*) &addr, sizeof addr) != 0)
        return false;

    sockaddr_in local {};
    socklen_t len = sizeof local;
    ::getsockname (fd, (sockaddr*) &local, &len);
    const uint16_t listenerPort = ntohs (local.sin_port);

    const std::string request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::string received;
    std::thread reader ([&]
    {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv (fd, buf, sizeof buf, 0)) > 0)
            received.append (buf, (size_t) n);
    });

    for (int i = 0; i < 300 && processor.getStreamer().getMp3Listeners().count() < 1; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    const bool registered = processor.getStreamer().getMp3Listeners().count() >= 1;
    std::vector<int64_t> pushed;

    if (registered)
    {
        const auto music = bench::makeMusic (kRate, seconds);
        const int blocks = (int) (music[0].size() / kFrames);
        pushed = Pusher (processor).run ([&] (int b, juce::AudioBuffer<float>& buf)
        {
            for (int c = 0; c < 2; ++c)
                buf.copyFrom (c, 0, music[(size_t) c].data() + (size_t) b * kFrames, kFrames);
            return true;
        }, blocks);
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }

    ::shutdown (fd, SHUT_RDWR);
    reader.join();
    ::close (fd);
    packets = capture.stop();

    const auto headerEnd = received.find ("\r\n\r\n");
    if (! registered || headerEnd == std::string::npos)
        return false;

    const size_t header = headerEnd + 4;
    const auto frames = mp3FrameOffsets (received.substr (header));

    // The server's first byte on this connection is its initial sequence number + 1.
    bool haveIsn = false;
    uint32_t isn = 0;
    std::vector<const Packet*> data;

    for (const auto& p : packets)
    {
        if (p.proto != IPPROTO_TCP || p.sport != 3000 || p.dport != listenerPort || p.type != PACKET_HOST)
            continue;
        if ((p.tcpFlags & 0x12) == 0x12)
        {
            isn = p.seq;
            haveIsn = true;
        }
        else if (p.payload > 0)
            data.push_back (&p);
    }

    if (! haveIsn)
        return false;

    std::vector<double> ms, floorMs;
    const int warmup = 20;

    for (int b = warmup; b < (int) pushed.size(); ++b)
    {
        const int64_t lastSample = (int64_t) (b + 1) * kFrames - 1;
        const auto frame = (size_t) (lastSample / kMp3Frame);
        const int completing = (int) (((int64_t) (frame + 1) * kMp3Frame - 1) / kFrames);

        if (frame >= frames.size() || completing >= (int) pushed.size())
            break;

        const uint32_t offset = (uint32_t) (header + frames[frame]);
        int64_t arrival = -1;

        for (const auto* p : data)
        {
            const uint32_t rel = p->seq - isn - 1;
            if (offset - rel < (uint32_t) p->payload)
            {
                arrival = p->ns;
                break;
            }
        }

        if (arrival < 0)
            continue;

        ms.push_back ((double) (arrival - pushed[(size_t) b]) * 1e-6);
        floorMs.push_back ((double) (pushed[(size_t) completing] - pushed[(size_t) b]) * 1e-6);
    }

    if (ms.empty())
        return false;

    char extra[160];
    std::snprintf (extra, sizeof extra, ", \"frames_received\": %zu, \"blocks_pushed\": %zu", frames.size(), pushed.size());
    printLatency ("mp3 latency", ms, floorMs, extra);
    return true;
}

/** The RTP packets of a steady run: each gap to the next packet, less 10 ms.
    Pushing 512-frame blocks, a packet leaves as each block completes a 10 ms
    frame, so even a perfect sender has gaps of up to 0.67 ms past 10 ms. */
bool printRtpJitter (const std::vector<Packet>& packets, int64_t from)
{
    std::vector<double> late;
    int64_t previous = -1;

    for (const auto& p : packets)
    {
        if (! isRtp (p) || p.ns < from)
            continue;

        if (previous >= 0)
            late.push_back ((double) (p.ns - previous) * 1e-6 - 10.0);

        previous = p.ns;
    }

    if (late.size() < 100)
    {
        std::fprintf (stderr, "vorna-bench-latency: only %zu RTP gaps captured\n", late.size());
        return false;
    }

    std::printf ("{\"figure\": \"rtp jitter\", \"samples\": %zu, \"median_ms\": %.3f, \"p99_ms\": %.3f, "
                 "\"p999_ms\": %.3f, \"max_ms\": %.3f}\n",
                 late.size(), bench::median (late), bench::percentile (late, 99.0), bench::percentile (late, 99.9),
                 bench::percentile (late, 100.0));
    std::fflush (stdout);
    return true;
}

/** The least a sender must do for one packet: encode 10 ms with the same Opus
    settings and send it over loopback UDP. Milliseconds per packet, per probe. */
std::vector<double> bareOpusSend (const std::vector<std::vector<float>>& music, int probes)
{
    int error = 0;
    OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    opus_encoder_ctl (enc, OPUS_SET_BITRATE (256000));
    opus_encoder_ctl (enc, OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl (enc, OPUS_SET_COMPLEXITY (10));
    opus_encoder_ctl (enc, OPUS_SET_BANDWIDTH (OPUS_BANDWIDTH_FULLBAND));

    const int rx = ::socket (AF_INET, SOCK_DGRAM, 0), tx = ::socket (AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (rx, (sockaddr*) &addr, sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname (rx, (sockaddr*) &addr, &len);

    std::vector<int16_t> pcm (960);
    std::vector<unsigned char> packet (4000);
    std::vector<double> ms;
    char sink[4000];

    for (int p = 0; p < probes && error == OPUS_OK; ++p)
    {
        const size_t at = (size_t) (p * 4801) % (music[0].size() - 480);
        for (size_t i = 0; i < 480; ++i)
            for (size_t c = 0; c < 2; ++c)
                pcm[2 * i + c] = VelmarStreamProcessor::toPcm16 (music[c][at + i]);

        const auto t0 = realtimeNs();
        const int n = opus_encode (enc, pcm.data(), 480, packet.data(), (int) packet.size());
        ::sendto (tx, packet.data(), (size_t) std::max (0, n), 0, (sockaddr*) &addr, sizeof addr);
        ms.push_back ((double) (realtimeNs() - t0) * 1e-6);
        ::recv (rx, sink, sizeof sink, 0);
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    ::close (rx);
    ::close (tx);
    if (enc != nullptr)
        opus_encoder_destroy (enc);
    return ms;
}

bool measureRtp (VelmarStreamProcessor& processor, Capture& capture, double seconds, double peerWait)
{
    if (! waitForPeer (processor, peerWait))
        return false;

    // Music in runs of 22 blocks with a pause of 10 blocks (107 ms) between them.
    // The first block after a pause is a probe: every packet of the run before it
    // has left by then, so the first RTP packet after it is the one it completes
    // (a 512-frame block always completes the 10 ms frame that it starts).
    constexpr int kPeriod = 32, kRun = 22;
    const auto music = bench::makeMusic (kRate, seconds);
    const int blocks = (int) (music[0].size() / kFrames);
    const auto pushed = Pusher (processor).run ([&] (int b, juce::AudioBuffer<float>& buf)
    {
        for (int c = 0; c < 2; ++c)
            buf.copyFrom (c, 0, music[(size_t) c].data() + (size_t) b * kFrames, kFrames);
        return b % kPeriod < kRun;
    }, blocks);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const auto packets = capture.stop();

    std::vector<const Packet*> rtp;

    for (const auto& p : packets)
        if (isRtp (p))
            rtp.push_back (&p);

    if (rtp.empty())
    {
        std::map<std::string, int> udp;
        for (const auto& p : packets)
            if (p.proto == IPPROTO_UDP)
                ++udp["type" + std::to_string (p.type) + "/first" + std::to_string (p.first[0])];
        std::fprintf (stderr, "vorna-bench-latency: no RTP packet captured (%zu packets;", packets.size());
        for (const auto& [k, n] : udp)
            std::fprintf (stderr, " %s:%d", k.c_str(), n);
        std::fprintf (stderr, ")\n");
        return false;
    }

    std::vector<double> ms, floorMs;
    int skipped = 0;

    for (int b = 2 * kPeriod; b < (int) pushed.size(); b += kPeriod)
    {
        const int64_t t = pushed[(size_t) b];
        const Packet* first = nullptr;
        bool quietBefore = true;

        for (const auto* p : rtp)
        {
            if (p->ns < t && p->ns > t - 60000000)
                quietBefore = false;
            if (p->ns >= t)
            {
                first = p;
                break;
            }
        }

        if (first == nullptr || ! quietBefore || first->ns - t > 200000000)
        {
            ++skipped;
            continue;
        }

        ms.push_back ((double) (first->ns - t) * 1e-6);
    }

    // A 512-frame block always completes the 10 ms frame it starts, so framing adds
    // nothing here; the reference is the bare encode-and-send of one packet.
    floorMs = bareOpusSend (music, (int) std::max<size_t> (ms.size(), 50));

    if (ms.empty())
        return false;

    char extra[160];
    std::snprintf (extra, sizeof extra, ", \"rtp_packets\": %zu, \"probes_skipped\": %d", rtp.size(), skipped);
    printLatency ("rtp latency", ms, floorMs, extra);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 30.0, peerWait = 30.0;
    bool rtp = false, jitter = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--rtp") rtp = true;
        else if (arg == "--jitter") jitter = true;
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::max (2.0, std::atof (argv[++i]));
        else if (arg == "--peer-wait" && i + 1 < argc) peerWait = std::atof (argv[++i]);
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    VelmarStreamProcessor processor;
    processor.setPlayConfigDetails (2, 2, kRate, kFrames);
    processor.prepareToPlay (kRate, kFrames);

    for (int i = 0; i < 300 && ! processor.getStreamer().isListening(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    if (! processor.getStreamer().isListening())
    {
        std::fprintf (stderr, "vorna-bench-latency: the plug-in is not listening on port 3000\n");
        return 1;
    }

    // The pushing thread stands for a DAW's audio thread, which runs at real-time
    // priority; the plug-in's own threads keep theirs.
    sched_param param {};
    param.sched_priority = 70;
    const bool realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
    std::fprintf (stderr, "vorna-bench-latency: pushing at %s priority\n", realtime ? "real-time" : "normal");

    int failures = 0;
    {
        Capture capture;
        std::vector<Packet> packets;
        if (! capture.start())
        {
            std::fprintf (stderr, "vorna-bench-latency: cannot capture on lo (needs CAP_NET_RAW)\n");
            return 1;
        }
        if (jitter && ! waitForPeer (processor, peerWait))
            ++failures;

        // The first second is left out of the jitter: the encoder and the
        // peer's pipeline start up in it.
        const auto from = realtimeNs() + 1000000000;

        if (! measureMp3 (processor, capture, seconds, packets))
        {
            std::fprintf (stderr, "vorna-bench-latency: no mp3 latency measured\n");
            ++failures;
        }

        if (jitter && ! printRtpJitter (packets, from))
            ++failures;
    }

    if (rtp)
    {
        Capture capture;
        if (! capture.start() || ! measureRtp (processor, capture, seconds, peerWait))
            ++failures;
    }

    return failures == 0 ? 0 : 3;
}
