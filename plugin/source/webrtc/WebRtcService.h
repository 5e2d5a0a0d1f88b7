#pragma once

#include "core/Cancellation.h"
#include "webrtc/GstPeer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class PeerRegistry;

typedef struct _GstElement GstElement;

/** The engine's one service thread: it checks that GStreamer has every element
    a peer needs, warms the engine up, closes the registry's lost peers every
    quarter second while there are peers, and stops the pipelines that peers
    hand over as they go (stopping one waits for its threads, so never on a
    caller's thread). It also makes the peers, which hand their pipelines to it
    and share its counts.

    Its lock is never taken while the registry's is held. */
class WebRtcService
{
public:
    explicit WebRtcService (PeerRegistry& registry);

    /** Stops the thread, then every pipeline still queued. */
    ~WebRtcService();

    /** False when the thread is not running and cannot be made now (the
        process is at its thread limit); a later call tries again. */
    bool start() noexcept;

    /** Whether peers can be built at all; starts the thread and waits for its
        element check. */
    bool available (const StopCheck& shouldStop);

    /** A peer that hands its pipeline to this service as it goes, counted
        among the connected peers, or in ownCount when one is given. */
    std::unique_ptr<GstPeer> makePeer (uint32_t ssrc, GstPeer::Counter ownCount = nullptr);

    /** The registry has gained a peer: the thread starts looking after it. */
    void wakeUp();

    int getConnectedCount() const noexcept { return connectedCount->load(); }

    /** Pipelines handed over and not stopped yet: each still holds its
        threads and sockets until this thread has stopped it. */
    int getTeardownBacklog() const noexcept { return awaitingTeardown.load(); }
    const PeerLink::RetransmitCounts& getRetransmitCounts() const noexcept { return *retransmitCounts; }

    WebRtcService (const WebRtcService&) = delete;
    WebRtcService& operator= (const WebRtcService&) = delete;

private:
    bool stopping();
    void tearDown (GstElement* pipeline) noexcept;
    void serviceLoop();
    bool servicePass (std::unique_lock<std::mutex>& l);
    void warmUp();

    PeerRegistry& registry;
    const GstPeer::Counter connectedCount = std::make_shared<std::atomic<int>> (0);
    const GstPeer::RetransmitCounts retransmitCounts = std::make_shared<PeerLink::RetransmitCounts>();

    enum Probe { probeUnknown, probePresent, probeMissing };

    std::mutex serviceMutex;
    std::condition_variable serviceCv;
    std::deque<GstElement*> pipelinesToStop; // guarded by serviceMutex
    std::atomic<int> awaitingTeardown { 0 };  // queued or being stopped
    Probe probe = probeUnknown;              // guarded by serviceMutex
    bool quit = false;                       // guarded by serviceMutex
    std::thread service;
};
