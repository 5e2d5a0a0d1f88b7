// How long closing the WebRTC engine holds its caller: the plug-in closes it
// when the host stops or re-prepares it, on the host's thread.
//
//   vorna-bench-close [--peers N] [--rounds R]
//
// Each round answers N phone offers (peers that never connect, each with its
// own pipeline and ICE agent) and times WebRtcStreamer::close(). The pipelines
// are stopped afterwards on the engine's own thread, so that is not part of the
// figure; the tool waits for it between rounds. Prints one JSON line.
//
// The answers carry host candidates: run it through scripts/offline-net.

#include "BenchSupport.h"
#include "../tests/support/PhoneOffer.h"
#include "webrtc/WebRtcStreamer.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main (int argc, char** argv)
{
    int peers = 10, rounds = 10;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];

        if (arg == "--peers" && i + 1 < argc) peers = std::max (1, std::atoi (argv[++i]));
        else if (arg == "--rounds" && i + 1 < argc) rounds = std::max (1, std::atoi (argv[++i]));
        else
        {
            std::fprintf (stderr, "usage: vorna-bench-close [--peers N] [--rounds R]\n");
            return 2;
        }
    }

    WebRtcStreamer streamer;

    if (! streamer.isAvailable())
    {
        std::fprintf (stderr, "vorna-bench-close: GStreamer lacks the WebRTC elements\n");
        return 1;
    }

    std::vector<double> closeMs;

    for (int r = 0; r < rounds; ++r)
    {
        for (int p = 0; p < peers; ++p)
        {
            if (streamer.handleOffer (kMinimalPhoneOffer).empty())
            {
                std::fprintf (stderr, "vorna-bench-close: offer %d of round %d was refused\n", p, r);
                return 1;
            }
        }

        const auto t0 = bench::nowNs();
        streamer.close();
        closeMs.push_back ((double) (bench::nowNs() - t0) / 1e6);

        // Let the engine's thread stop the pipelines before the next round.
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    }

    std::printf ("{\"figure\": \"webrtc close\", \"peers\": %d, \"rounds\": %d, \"median_ms\": %.3f, \"max_ms\": %.3f}\n",
                 peers, rounds, bench::median (closeMs), bench::percentile (closeMs, 100.0));
    return 0;
}
