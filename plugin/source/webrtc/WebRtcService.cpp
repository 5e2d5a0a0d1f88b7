#include "webrtc/WebRtcService.h"
#include "webrtc/GstSupport.h"
#include "webrtc/PeerRegistry.h"
#include "webrtc/PipelineShutdown.h"

#include <gst/gst.h>

#include <chrono>
#include <vector>

#include <pthread.h>

namespace
{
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

WebRtcService::WebRtcService (PeerRegistry& r) : registry (r) {}

WebRtcService::~WebRtcService()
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

bool WebRtcService::start() noexcept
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

bool WebRtcService::available (const StopCheck& shouldStop)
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

std::unique_ptr<GstPeer> WebRtcService::makePeer (uint32_t ssrc, GstPeer::Counter ownCount)
{
    return std::make_unique<GstPeer> (ssrc, ownCount != nullptr ? std::move (ownCount) : connectedCount, retransmitCounts,
                                      [this] (GstElement* p) { tearDown (p); });
}

void WebRtcService::wakeUp()
{
    // Taking the service lock orders this with the service thread's check of
    // hasPeers(), so the notification cannot fall between check and sleep.
    {
        std::lock_guard<std::mutex> s (serviceMutex);
    }

    serviceCv.notify_all();
}

bool WebRtcService::stopping()
{
    std::lock_guard<std::mutex> l (serviceMutex);
    return quit;
}

/** Stopping a pipeline waits for its threads, so it never happens on the
    caller's thread nor inside the pipeline's own callbacks. */
void WebRtcService::tearDown (GstElement* pipeline) noexcept
{
    ++awaitingTeardown;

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
        --awaitingTeardown;
    }
}

void WebRtcService::serviceLoop()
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
bool WebRtcService::servicePass (std::unique_lock<std::mutex>& l)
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
            awaitingTeardown -= (int) batch.size();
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
// take most of a second the first time. Answering a made-up offer early keeps
// the first phone's answer as fast as the rest.
void WebRtcService::warmUp()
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
