// The engine: its service thread (the element check, the warm-up, the
// teardown queue and the rounds that close lost peers) beside the registry of
// peers, which keeps its own lock. The service lock is never taken while the
// registry's is held.

#include "webrtc/WebRtcStreamer.h"
#include "core/RandomHex.h"
#include "webrtc/GstPeer.h"
#include "webrtc/GstSupport.h"
#include "webrtc/PeerRegistry.h"
#include "webrtc/PipelineShutdown.h"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

namespace
{
// Offers answered but not yet connected; beyond this, offers are refused until
// one connects or times out, so a flood cannot exhaust the host's descriptors.
constexpr int kMaxPendingPeers = 16;

// How long an offer waits for the element check, which loads GStreamer's
// registry the first time.
constexpr auto kProbeWait = std::chrono::seconds (10);

constexpr auto kServiceInterval = std::chrono::milliseconds (250);

const char* const kWarmUpOffer =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:wXrm\r\n"
    "a=ice-pwd:5b2lYhL0bQ6aRUvXGs0QDcV8\r\n"
    "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

} // namespace

//==============================================================================
struct WebRtcStreamer::Impl
{
    ~Impl()
    {
        {
            std::lock_guard<std::mutex> l (serviceMutex);
            quit = true;
        }

        serviceCv.notify_all();

        if (service.joinable())
            service.join();

        // Pipelines handed over after the service thread had gone.
        PipelineShutdown::stopAll ({ pipelinesToStop.begin(), pipelinesToStop.end() });
    }

    /** False when the service thread is not running and cannot be made now
        (the process is at its thread limit); a later call tries again. */
    bool start() noexcept
    {
        try
        {
            std::lock_guard<std::mutex> l (serviceMutex);

            if (! service.joinable() && ! quit)
                service = std::thread ([this]
                {
                    // Named for profiles; GStreamer's threads inherit the name where
                    // they set none of their own.
                    pthread_setname_np (pthread_self(), "VornaWebRtc");
                    serviceLoop();
                });

            return service.joinable();
        }
        catch (...)
        {
            return false;
        }
    }

    /** Whether peers can be built at all; waits for the element check. */
    bool available (const StopCheck& shouldStop)
    {
        if (! start())
            return false;

        std::unique_lock<std::mutex> l (serviceMutex);

        try
        {
            waitInSlices (l, serviceCv, kProbeWait, shouldStop, [this] { return probe != probeUnknown || quit; });
        }
        catch (const Cancelled&)
        {
            return false;
        }

        return probe == probePresent;
    }

    std::unique_ptr<GstPeer> makePeer (uint32_t ssrc)
    {
        return std::make_unique<GstPeer> (ssrc, connectedCount, retransmitCounts, [this] (GstElement* p) { tearDown (p); });
    }

    /** The registry has gained a peer (its hasPeers() is set): the service
        thread starts looking after it. */
    void wakeService()
    {
        // Taking the service lock orders this with the service thread's check of
        // hasPeers(), so the notification cannot fall between check and sleep.
        {
            std::lock_guard<std::mutex> s (serviceMutex);
        }

        serviceCv.notify_all();
    }

    PeerRegistry& getRegistry() noexcept { return registry; }
    int getConnectedCount() const noexcept { return connectedCount->load(); }

    Retransmissions getRetransmissions() const noexcept
    {
        return { retransmitCounts->resent.load(), retransmitCounts->refused.load() };
    }

private:
    bool stopping()
    {
        std::lock_guard<std::mutex> l (serviceMutex);
        return quit;
    }

    /** Stopping a pipeline waits for its threads, so it never happens on the
        caller's thread nor inside the pipeline's own callbacks. */
    void tearDown (GstElement* pipeline) noexcept
    {
        try
        {
            {
                std::lock_guard<std::mutex> l (serviceMutex);
                pipelinesToStop.push_back (pipeline);
            }

            serviceCv.notify_all();
        }
        catch (...)
        {
            // No room in the queue: stop it here. Peers are never released on
            // the pipeline's own threads, so this wait cannot be on itself.
            gst_element_set_state (pipeline, GST_STATE_NULL);
            gst_object_unref (pipeline);
        }
    }

    void serviceLoop()
    {
        // An exception must not end this thread: without it no pipeline would
        // be stopped again and no lost phone closed. Whatever failed (an
        // allocation, as a rule) is tried again on the next pass.
        try
        {
            const bool present = GstSupport::elementsPresent();
            std::unique_lock<std::mutex> l (serviceMutex);
            probe = present ? probePresent : probeMissing;
            serviceCv.notify_all();

            if (present && ! quit)
            {
                l.unlock();
                warmUp();
                l.lock();
            }

            while (servicePass (l)) {}
        }
        catch (...)
        {
            std::lock_guard<std::mutex> l (serviceMutex);

            if (probe == probeUnknown)
                probe = probeMissing;

            serviceCv.notify_all();
        }
    }

    /** One wake-up of the service thread, with serviceMutex held on the way in
        and out; false once the engine is closing and nothing is left to stop. */
    bool servicePass (std::unique_lock<std::mutex>& l)
    {
        // With no peer there is nothing to look after: sleep until an offer
        // registers one, a pipeline needs stopping, or the engine closes.
        if (registry.hasPeers())
            serviceCv.wait_for (l, kServiceInterval, [this] { return quit || ! pipelinesToStop.empty(); });
        else
            serviceCv.wait (l, [this] { return quit || ! pipelinesToStop.empty() || registry.hasPeers(); });

        try
        {
            if (! pipelinesToStop.empty())
            {
                std::vector<GstElement*> batch (pipelinesToStop.begin(), pipelinesToStop.end());
                pipelinesToStop.clear();
                l.unlock();
                PipelineShutdown::stopAll (batch);
                l.lock();
                return true;
            }

            if (quit)
                return false;

            // Lost peers reach the teardown queue once the registry's lock is released.
            l.unlock();
            registry.closeLost();
            l.lock();
        }
        catch (...)
        {
            if (! l.owns_lock())
                l.lock();

            serviceCv.wait_for (l, kServiceInterval);
        }

        return true;
    }

    // Loading the plug-ins, making the DTLS certificate and the first ICE agent
    // take most of a second the first time. Answering a made-up offer early
    // keeps the first phone's answer as fast as the rest.
    void warmUp()
    {
       #if defined (__SANITIZE_THREAD__)
        // ThreadSanitizer cannot see GLib's own synchronisation, so in an
        // instrumented build a warm-up only produces false reports.
        return;
       #endif

        // A phone that offered first warms the engine up itself; a second
        // negotiation beside it would only slow its answer down.
        if (registry.count() > 0)
            return;

        try
        {
            makePeer (0)->answer (kWarmUpOffer, [this] { return stopping(); }, false);
        }
        catch (...) {}
    }

    PeerRegistry registry { maxPeers, kMaxPendingPeers };
    const GstPeer::Counter connectedCount = std::make_shared<std::atomic<int>> (0);
    const GstPeer::RetransmitCounts retransmitCounts = std::make_shared<PeerLink::RetransmitCounts>();

    enum Probe { probeUnknown, probePresent, probeMissing };

    std::mutex serviceMutex;
    std::condition_variable serviceCv;
    std::deque<GstElement*> pipelinesToStop; // guarded by serviceMutex
    Probe probe = probeUnknown;              // guarded by serviceMutex
    bool quit = false;                       // guarded by serviceMutex
    std::thread service;
};

//==============================================================================
WebRtcStreamer::WebRtcStreamer() : impl (std::make_unique<Impl>()) {}

WebRtcStreamer::~WebRtcStreamer()
{
    close();
}

void WebRtcStreamer::start() noexcept
{
    impl->start();
}

bool WebRtcStreamer::isAvailable (const StopCheck& shouldStop)
{
    return impl->available (shouldStop);
}

std::string WebRtcStreamer::handleOffer (const std::string& offer, const StopCheck& shouldStop)
{
    return answerOffer (offer, shouldStop).sdp;
}

WebRtcStreamer::Answer WebRtcStreamer::answerOffer (const std::string& offer, const StopCheck& shouldStop)
{
    Answer refused;

    if (offer.empty())
    {
        refused.outcome = Answer::unusableOffer;
        return refused;
    }

    auto& registry = impl->getRegistry();
    const auto slot = registry.admit();

    if (slot == nullptr || ! impl->available (shouldStop))
        return refused;

    // A close() while this offer is being answered ends it too.
    const StopCheck stop = [&slot, &shouldStop] { return (shouldStop && shouldStop()) || slot->isClosed(); };

    auto peer = impl->makePeer (registry.nextSsrc());
    Answer answer;

    try
    {
        answer.sdp = peer->answer (offer, stop);
        answer.peerId = randomHex (16);
    }
    catch (const GstPeer::UnusableOffer&)
    {
        refused.outcome = Answer::unusableOffer;
        return refused;
    }
    catch (const std::exception&)
    {
        return refused;
    }

    if (answer.sdp.empty() || ! registry.add (*slot, answer.peerId, std::move (peer)))
        return refused;

    impl->wakeService();
    answer.outcome = Answer::answered;
    return answer;
}

bool WebRtcStreamer::closePeer (const std::string& peerId)
{
    return impl->getRegistry().close (peerId);
}

bool WebRtcStreamer::hasPeer (const std::string& peerId)
{
    return impl->getRegistry().has (peerId);
}

void WebRtcStreamer::sendOpusPacket (const uint8_t* data, int size)
{
    if (data == nullptr || size <= 0)
        return;

    impl->getRegistry().sendToAll (data, size);
}

int WebRtcStreamer::getConnectedPeerCount() const noexcept
{
    return impl->getConnectedCount();
}

WebRtcStreamer::Retransmissions WebRtcStreamer::getRetransmissions() const noexcept
{
    return impl->getRetransmissions();
}

int WebRtcStreamer::getPeerCount()
{
    return impl->getRegistry().count();
}

bool WebRtcStreamer::isPending (const std::string& peerId)
{
    return impl->getRegistry().isPending (peerId);
}

void WebRtcStreamer::close()
{
    impl->getRegistry().closeAll();
}

//==============================================================================
// The headless host reads the resend counts through this, by name, from the
// loaded plug-in binary: a VST3 host has no other way into a plug-in's objects.
extern "C" __attribute__ ((visibility ("default"))) int vorna_webrtc_retransmissions (unsigned long long* resent,
                                                                                       unsigned long long* refused)
{
    if (resent == nullptr || refused == nullptr)
        return 0;

    *resent = PeerLink::processTotals().resent.load();
    *refused = PeerLink::processTotals().refused.load();
    return 1;
}
