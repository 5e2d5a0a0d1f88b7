// A phone whose Wi-Fi is gone sends neither FIN nor RST: its packets simply stop.
// The test runs in a network namespace of its own, where traffic control can
// make one listener's packets vanish, and checks that the streamer drops it in
// time while another listener goes on unharmed.

#include "AudioStreamer.h"
#include "../support/TestClient.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

using namespace test_client;

namespace
{
constexpr size_t kBlockFrames = 4800;

bool sh (const std::string& command)
{
    return std::system ((command + " >/dev/null 2>&1").c_str()) == 0;
}

/** Holds every packet to one local port back, as if its host had left the network. */
struct Blackhole
{
    explicit Blackhole (int port)
    {
        ok = sh ("tc qdisc add dev lo root handle 1: htb default 1")
          && sh ("tc class add dev lo parent 1: classid 1:1 htb rate 10gbit")
          && sh ("tc class add dev lo parent 1: classid 1:2 htb rate 8bit ceil 8bit")
          && sh ("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + std::to_string (port)
                 + " 0xffff flowid 1:2");
    }

    ~Blackhole() { sh ("tc qdisc del dev lo root"); }

    bool ok = false;
};

struct Listener
{
    Listener()
    {
        connected = client.connect (3000) && client.send ("GET /stream HTTP/1.1\r\n\r\n")
                 && client.readHeader().find ("audio/mpeg") != std::string::npos;
        thread = std::thread ([this]
        {
            while (! done)
            {
                pollfd p { client.fd, POLLIN, 0 };

                if (::poll (&p, 1, 10) <= 0)
                    continue;

                char buf[65536];
                const auto n = ::recv (client.fd, buf, sizeof (buf), 0);

                if (n <= 0)
                    break;

                received += (size_t) n;
            }
        });
    }

    ~Listener()
    {
        done = true;
        thread.join();
    }

    TestClient client;
    bool connected = false;
    std::atomic<bool> done { false };
    std::atomic<size_t> received { 0 };
    std::thread thread;
};
} // namespace

TEST (VanishedListener, IsDroppedWithin15Seconds)
{
    AudioStreamer streamer;
    ASSERT_TRUE (startStreaming (streamer, 48000, 2));

    // A host delivering 100 ms blocks in real time: the streamer then writes one
    // batch per block, the slowest pace it ever has, so 128 batches that cannot
    // be written take 12.8 s on top of the time the send buffer needs to fill.
    struct Host
    {
        explicit Host (AudioStreamer& s) : thread ([this, &s]
        {
            std::vector<int16_t> block (2 * kBlockFrames);
            auto next = Clock::now();
            double phase = 0;

            while (feeding)
            {
                for (size_t i = 0; i < kBlockFrames; ++i, phase += 2.0 * M_PI * 440.0 / 48000.0)
                    block[2 * i] = block[2 * i + 1] = (int16_t) (8000.0 * std::sin (phase));

                s.write (block.data(), 2 * kBlockFrames, 2);
                next += std::chrono::microseconds (kBlockFrames * 1000000 / 48000);
                std::this_thread::sleep_until (next);
            }
        }) {}

        ~Host()
        {
            feeding = false;
            thread.join();
        }

        std::atomic<bool> feeding { true };
        std::thread thread;
    } host (streamer);

    Listener healthy, phone;
    ASSERT_TRUE (healthy.connected && phone.connected);
    const auto t1 = Clock::now();
    while (streamer.getMp3Listeners().count() != 2 && msSince (t1) < 3000)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_EQ (streamer.getMp3Listeners().count(), 2);
    std::this_thread::sleep_for (std::chrono::milliseconds (1000));
    ASSERT_GT (phone.received.load(), 0u);

    Blackhole gone (phone.client.localPort());
    ASSERT_TRUE (gone.ok) << "traffic control is not available";
    const auto cut = Clock::now();

    while (streamer.getMp3Listeners().count() > 1 && msSince (cut) < 20000)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    const int took = msSince (cut);
    std::cout << "[ measured ] vanished listener dropped after " << took << " ms" << std::endl;
    EXPECT_EQ (streamer.getMp3Listeners().count(), 1);
    // Ten seconds of unacknowledged data end the connection; the next batch
    // finds it failed. The stall rule alone would take about 15 s here.
    EXPECT_LT (took, 12500);

    // The other listener never noticed.
    const auto before = healthy.received.load();
    std::this_thread::sleep_for (std::chrono::milliseconds (600));
    EXPECT_GT (healthy.received.load(), before + 8000);
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // Traffic control on the loopback device must touch nobody else.
    if (::unshare (CLONE_NEWNET) != 0 || ! sh ("ip link set lo up"))
    {
        std::cerr << "needs root for a private network namespace (unshare -n) and iproute2" << std::endl;
        return 1;
    }

    return RUN_ALL_TESTS();
}
