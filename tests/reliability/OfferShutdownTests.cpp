// The host stops or re-prepares the plug-in (a sample-rate change, closing the
// project, removing the plug-in) while a phone's offer is being answered.
//
// This runs in a network namespace that holds nothing but loopback, where ICE
// finds no host candidate and candidate gathering runs into its time-out: the
// slowest offer there is. The stop must still end within its bound, nothing may
// be killed by force (that aborts the host process), and every thread and
// descriptor of the engine must be gone afterwards.

#include "PluginProcessor.h"
#include "../support/TestClient.h"
#include "../support/ProcessProbe.h"
#include "../support/PhoneOffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

using namespace test_client;
using namespace process_probe;

namespace
{
/** GStreamer's threads for the pipelines of peers: its tasks are named
    element:pad, webrtcbin's own threads too. */
int countPipelineThreads()
{
    return countThreadsNamed ([] (const juce::String& name) { return name.contains (":"); });
}

/** Posts one offer on a thread of its own and keeps whatever comes back. */
struct OfferInFlight
{
    OfferInFlight()
    {
        thread = std::thread ([this]
        {
            TestClient phone;

            if (! phone.connect())
                return;

            phone.send ("POST /webrtc/offer HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: "
                        + std::to_string (kMinimalPhoneOffer.size()) + "\r\n\r\n" + kMinimalPhoneOffer);
            reply = phone.readAll (15000);
        });
    }

    ~OfferInFlight()
    {
        if (thread.joinable())
            thread.join();
    }

    std::string finish()
    {
        thread.join();
        return reply;
    }

    std::string reply;
    std::thread thread;
};

struct OfferShutdown : ::testing::Test
{
    VelmarStreamProcessor processor;

    void prepare (double rate)
    {
        processor.prepareToPlay (rate, 512);
        ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }, 5000));
    }

    /** Starts an offer, stops the engine delayMs later; returns how long the stop took. */
    int stopDuringOffer (int delayMs, std::string& reply)
    {
        OfferInFlight offer;
        std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));

        const auto t0 = Clock::now();
        processor.getStreamer().shutdown();
        const int took = msSince (t0);
        reply = offer.finish();
        return took;
    }
};
} // namespace

TEST_F (OfferShutdown, StopAndReprepareDuringAnOfferEndWithinTheBoundAndLeaveNothingBehind)
{
    // GLib, GStreamer and the TLS library set up shared threads and descriptors
    // once per process: one cycle with an offer answered to the end first
    // (gathering's time-out is 3 s here), then the baseline.
    prepare (48000.0);
    std::string reply;
    stopDuringOffer (4000, reply);
    processor.getStreamer().shutdown();

    // The engine stops the pipelines of that cycle on its own thread after the
    // shutdown returns, which takes a second or two here; the baseline is what
    // is left once they are gone.
    ASSERT_TRUE (eventually ([] { return countPipelineThreads() == 0; }, 10000)) << threadNames();
    const int threads = countThreads();
    const int files = countOpenFiles();

    bool alternate = false;

    for (int delayMs : { 0, 30, 300, 2000 })
    {
        prepare (alternate ? 44100.0 : 48000.0);
        alternate = ! alternate;

        const int took = stopDuringOffer (delayMs, reply);
        std::cout << "[ measured ] stop " << delayMs << " ms into an offer took " << took << " ms; reply: "
                  << (reply.empty() ? std::string ("connection closed") : reply.substr (0, reply.find ("\r\n"))) << std::endl;

        EXPECT_LE (took, 1500) << delayMs;
        EXPECT_FALSE (processor.getStreamer().isThreadRunning());
        EXPECT_FALSE (processor.getStreamer().getHttpServer().isThreadRunning());
        EXPECT_EQ (processor.getStreamer().getWebRtc().getConnectedPeerCount(), 0);

        // The phone learns of the failure: the route's 503, or a closed connection.
        EXPECT_TRUE (reply.empty() || reply.rfind ("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) << reply;

        // And the engine comes back: a re-prepare streams again.
        prepare (alternate ? 44100.0 : 48000.0);
        EXPECT_TRUE (processor.getStreamer().isListening());
        processor.getStreamer().shutdown();
    }

    // GStreamer keeps up to two finished streaming threads idle in its pool.
    EXPECT_TRUE (eventually ([&] { return countThreads() <= threads + 2; }, 5000)) << countThreads() << " vs " << threads;
    EXPECT_TRUE (eventually ([&] { return countOpenFiles() <= files; }, 5000)) << countOpenFiles() << " vs " << files;
}
