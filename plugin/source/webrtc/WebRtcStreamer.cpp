// One file for the engine's registry and its service thread: the peer list,
// the connected count, the pending cap and the teardown queue are guarded by
// the same two locks, and every rule about when a peer goes (dead, silent,
// never connected, closed by its id) reads the state of both. Split apart,
// each half would need the other's locks.

#include "WebRtcStreamer.h"
#include "GstPeer.h"

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <vector>

#include <sys/random.h>

namespace
{
// A phone that leaves without a word keeps its ICE pair "connected" for half a
// minute, but everything it sent stops at once: its RTCP receiver reports
// (every 2.5 to 7.5 s) and its ICE consent requests (every 2.5 to 6 s). Either
// one keeps it, so on lossy Wi-Fi several in a row must be lost before a phone
// still listening is cut, and a vanished one is out of the count within 15 s.
constexpr int64_t kSilenceBeforeDeadMs = 13000;

// A phone on the same LAN connects within a second or two. One that has not
// connected by now never will, and each costs threads and sockets.
constexpr int64_t kConnectTimeoutMs = 10000;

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

/** 128 bits from the kernel's random source, in hex. Whoever knows a peer's id
    can hang it up, so ids must not be guessable from earlier ones. */
std::string randomPeerId()
{
    unsigned char bytes[16];
    size_t got = 0;

    while (got < sizeof (bytes))
    {
        const auto n = ::getrandom (bytes + got, sizeof (bytes) - got, 0);

        if (n < 0 && errno != EINTR)
            throw std::runtime_error ("no random source");

        got += n > 0 ? (size_t) n : 0;
    }

    static const char digits[] = "0123456789abcdef";
    std::string id;

    for (auto b : bytes)
    {
        id += digits[b >> 4];
        id += digits[b & 15];
    }

    return id;
}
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
        GstPeer::shutDown ({ doomed.begin(), doomed.end() });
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

    bool stopping()
    {
        std::lock_guard<std::mutex> l (serviceMutex);
        return quit;
    }

    /** Whether peers can be built at all; waits for the element check. */
    bool available (const StopCheck& shouldStop)
    {
        if (! start())
            return false;

        std::unique_lock<std::mutex> l (serviceMutex);
        const auto end = std::chrono::steady_clock::now() + kProbeWait;

        while (probe == probeUnknown && ! quit && std::chrono::steady_clock::now() < end)
        {
            if (shouldStop && shouldStop())
                return false;

            serviceCv.wait_for (l, std::chrono::milliseconds (25));
        }

        return probe == probePresent;
    }

    std::unique_ptr<GstPeer> makePeer (uint32_t ssrc)
    {
        return std::make_unique<GstPeer> (ssrc, connectedCount, retransmitCounts, [this] (GstElement* p) { tearDown (p); });
    }

    /** Stopping a pipeline waits for its threads, so it never happens on the
        caller's thread nor inside the pipeline's own callbacks. */
    void tearDown (GstElement* pipeline) noexcept
    {
        try
        {
            {
                std::lock_guard<std::mutex> l (serviceMutex);
                doomed.push_back (pipeline);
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
            const bool present = GstPeer::elementsPresent();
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
        if (hasPeers.load())
            serviceCv.wait_for (l, kServiceInterval, [this] { return quit || ! doomed.empty(); });
        else
            serviceCv.wait (l, [this] { return quit || ! doomed.empty() || hasPeers.load(); });

        try
        {
            if (! doomed.empty())
            {
                std::vector<GstElement*> batch (doomed.begin(), doomed.end());
                doomed.clear();
                l.unlock();
                GstPeer::shutDown (batch);
                l.lock();
                return true;
            }

            if (quit)
                return false;

            l.unlock();
            closeLostPeers();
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

    /** Uncounts phones that went silent, and closes peers that died or never
        connected in time. Their pipelines reach the teardown queue once the
        registry's lock is released. */
    void closeLostPeers()
    {
        std::vector<std::unique_ptr<GstPeer>> lost;

        {
            std::lock_guard<std::mutex> l (mutex);

            for (auto it = peers.begin(); it != peers.end();)
            {
                auto& p = *it->peer;

                if (p.isSilentFor (kSilenceBeforeDeadMs))
                    p.giveUp (false);
                else if (p.isPending() && p.getAgeMs() > kConnectTimeoutMs)
                    p.giveUp (true);

                if (p.isDead())
                {
                    lost.push_back (std::move (it->peer));
                    it = peers.erase (it);
                }
                else
                {
                    ++it;
                }
            }

            hasPeers.store (! peers.empty());
        }
    }

    /** The registry has gained a peer (hasPeers is set): the service thread
        starts looking after it. */
    void wakeService()
    {
        // Taking the service lock orders this with the service thread's check of
        // hasPeers, so the notification cannot fall between check and sleep.
        {
            std::lock_guard<std::mutex> s (serviceMutex);
        }

        serviceCv.notify_all();
    }

    /** Offers in progress plus answered peers that have not connected yet.
        Caller holds mutex. */
    int pendingLocked() const
    {
        return offersInFlight + (int) std::count_if (peers.begin(), peers.end(), [] (auto& e) { return e.peer->isPending(); });
    }

    /** Caller holds mutex. */
    auto findLocked (const std::string& peerId)
    {
        return std::find_if (peers.begin(), peers.end(), [&] (auto& e) { return e.id == peerId; });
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
        {
            std::lock_guard<std::mutex> l (mutex);

            if (offersInFlight > 0 || ! peers.empty())
                return;
        }

        try
        {
            makePeer (0)->answer (kWarmUpOffer, [this] { return stopping(); }, false);
        }
        catch (...) {}
    }

    struct Entry
    {
        std::string id;
        std::unique_ptr<GstPeer> peer;
    };

    std::mutex mutex;
    std::vector<Entry> peers;
    const GstPeer::Counter connectedCount = std::make_shared<std::atomic<int>> (0);
    const GstPeer::RetransmitCounts retransmitCounts = std::make_shared<PeerLink::RetransmitCounts>();
    uint32_t nextSsrc = 42;
    int offersInFlight = 0;       // guarded by mutex
    uint32_t closeGeneration = 0; // guarded by mutex; close() moves it on

    enum Probe { probeUnknown, probePresent, probeMissing };

    std::mutex serviceMutex;
    std::condition_variable serviceCv;
    std::deque<GstElement*> doomed;
    std::atomic<bool> hasPeers { false }; // written under mutex
    Probe probe = probeUnknown;
    bool quit = false;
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

    uint32_t generation = 0;

    {
        std::lock_guard<std::mutex> l (impl->mutex);

        if (impl->pendingLocked() >= kMaxPendingPeers
            || impl->offersInFlight + (int) impl->peers.size() >= maxPeers)
            return refused;

        generation = impl->closeGeneration;
        ++impl->offersInFlight;
    }

    struct InFlight
    {
        Impl& impl;
        ~InFlight() { std::lock_guard<std::mutex> l (impl.mutex); --impl.offersInFlight; }
    } inFlight { *impl };

    if (! impl->available (shouldStop))
        return refused;

    uint32_t ssrc = 0;

    {
        std::lock_guard<std::mutex> l (impl->mutex);
        ssrc = impl->nextSsrc++;
    }

    // A close() while this offer is being answered ends it too.
    auto* owner = impl.get();
    const StopCheck stop = [owner, generation, &shouldStop]
    {
        if (shouldStop && shouldStop())
            return true;

        std::lock_guard<std::mutex> l (owner->mutex);
        return owner->closeGeneration != generation;
    };

    auto peer = impl->makePeer (ssrc);
    Answer answer;

    try
    {
        answer.sdp = peer->answer (offer, stop);
        answer.peerId = randomPeerId();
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

    if (answer.sdp.empty())
        return refused;

    {
        std::lock_guard<std::mutex> l (impl->mutex);

        if (impl->closeGeneration != generation)
            return refused; // the peer goes to the teardown queue on the way out

        impl->peers.push_back ({ answer.peerId, std::move (peer) });
        impl->hasPeers.store (true);
    }

    impl->wakeService();
    answer.outcome = Answer::answered;
    return answer;
}

bool WebRtcStreamer::closePeer (const std::string& peerId)
{
    std::unique_ptr<GstPeer> closing;

    {
        std::lock_guard<std::mutex> l (impl->mutex);
        const auto it = impl->findLocked (peerId);

        if (it == impl->peers.end())
            return false;

        it->peer->giveUp (false);
        closing = std::move (it->peer);
        impl->peers.erase (it);
        impl->hasPeers.store (! impl->peers.empty());
    }

    // The pipeline goes to the teardown queue as the peer goes, outside the lock.
    return true;
}

bool WebRtcStreamer::hasPeer (const std::string& peerId)
{
    std::lock_guard<std::mutex> l (impl->mutex);
    return impl->findLocked (peerId) != impl->peers.end();
}

void WebRtcStreamer::sendOpusPacket (const uint8_t* data, int size)
{
    if (data == nullptr || size <= 0)
        return;

    std::lock_guard<std::mutex> lock (impl->mutex);

    for (auto& e : impl->peers)
        e.peer->send (data, size);
}

int WebRtcStreamer::getConnectedPeerCount() const noexcept
{
    return impl->connectedCount->load();
}

WebRtcStreamer::Retransmissions WebRtcStreamer::getRetransmissions() const noexcept
{
    return { impl->retransmitCounts->resent.load(), impl->retransmitCounts->refused.load() };
}

int WebRtcStreamer::getPeerCount()
{
    std::lock_guard<std::mutex> l (impl->mutex);
    return impl->offersInFlight + (int) impl->peers.size();
}

bool WebRtcStreamer::isPending (const std::string& peerId)
{
    std::lock_guard<std::mutex> l (impl->mutex);
    const auto it = impl->findLocked (peerId);
    return it != impl->peers.end() && it->peer->isPending();
}

void WebRtcStreamer::close()
{
    std::vector<Impl::Entry> closing;

    {
        std::lock_guard<std::mutex> lock (impl->mutex);
        ++impl->closeGeneration;
        closing.swap (impl->peers);
        impl->hasPeers.store (false);

        for (auto& e : closing)
            e.peer->giveUp (false);
    }

    // Each peer hands its pipeline to the service thread as it goes.
    closing.clear();
}

