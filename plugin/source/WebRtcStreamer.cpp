#include "WebRtcStreamer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
constexpr uint8_t kDefaultPayloadType = 111;
constexpr uint32_t kSamplesPerPacket = 480;
constexpr size_t kRetransmitStoreSize = 512;
constexpr auto kGatheringWait = std::chrono::seconds (3);
constexpr auto kSignallingWait = std::chrono::seconds (3);

// Every wait of offer handling looks at its stop request this often, so that a
// host stopping the engine never waits out a time-out.
constexpr auto kWaitSlice = std::chrono::milliseconds (25);

// A phone on the same LAN connects within a second or two. One that has not
// connected by now never will, and each costs threads and sockets.
constexpr int64_t kConnectTimeoutMs = 10000;

// Offers answered but not yet connected; beyond this, offers are refused until
// one connects or times out, so a flood cannot exhaust the host's descriptors.
constexpr int kMaxPendingPeers = 16;

// Every element a peer is built from, webrtcbin's own children included: with
// one missing, no offer can ever be answered.
const char* const kRequiredElements[] = { "appsrc", "webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec",
                                          "srtpenc", "srtpdec", "rtpbin" };

// A phone that leaves without a word keeps its ICE pair "connected" for half a
// minute; its RTCP receiver reports, sent every few seconds, stop at once.
constexpr int64_t kSilenceBeforeDeadMs = 13000;

const char* const kCname = "ovm";
const char* const kStreamId = "ovm-stream";
const char* const kTrackId = "ovm";
const char* const kOpusFmtp = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";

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

// Mirrors the peer connection states: new, connecting, connected, disconnected, failed, closed.
enum PeerState : int { stateNew = 0, stateConnecting, stateConnected, stateDisconnected, stateFailed, stateClosed };

// The counted flag: never opened, in the count, or out of it for good.
enum CountState : int { notCounted = 0, counted = 1, retired = 2 };

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

bool ensureGstInitialised()
{
    static std::once_flag once;
    static bool initialised = false;
    std::call_once (once, [] { initialised = gst_init_check (nullptr, nullptr, nullptr); });
    return initialised;
}

bool elementsPresent()
{
    if (! ensureGstInitialised())
        return false;

    for (const auto* name : kRequiredElements)
    {
        auto* factory = gst_element_factory_find (name);

        if (factory == nullptr)
            return false;

        gst_object_unref (factory);
    }

    return true;
}

struct Cancelled : std::runtime_error
{
    Cancelled() : std::runtime_error ("stopped") {}
};

/** Waits on cv in short slices until ready() holds, the limit passes (false) or
    the caller is told to stop (throws Cancelled). */
template <typename Ready>
bool waitInSlices (std::unique_lock<std::mutex>& l, std::condition_variable& cv, std::chrono::milliseconds limit,
                   const WebRtcStreamer::StopCheck& shouldStop, Ready ready)
{
    const auto end = std::chrono::steady_clock::now() + limit;

    for (;;)
    {
        if (ready())
            return true;

        if (shouldStop && shouldStop())
            throw Cancelled();

        const auto now = std::chrono::steady_clock::now();

        if (now >= end)
            return false;

        cv.wait_for (l, std::min<std::chrono::steady_clock::duration> (kWaitSlice, end - now));
    }
}

GstBusSyncReply dropBusMessage (GstBus*, GstMessage* message, gpointer)
{
    // A dropped message is ours to release.
    gst_message_unref (message);
    return GST_BUS_DROP;
}

bool startsWith (const std::string& s, const char* prefix)
{
    return s.compare (0, std::strlen (prefix), prefix) == 0;
}

std::vector<std::string> splitLines (const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;

    while (pos < text.size())
    {
        auto end = text.find ('\n', pos);

        if (end == std::string::npos)
            end = text.size();

        auto line = text.substr (pos, end - pos);

        if (! line.empty() && line.back() == '\r')
            line.pop_back();

        lines.push_back (std::move (line));
        pos = end + 1;
    }

    return lines;
}

std::string lowercase (std::string s)
{
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

/** The payload type to send Opus with. Most phones map Opus to 111, but other
    peers choose their own number and only decode what arrives under it. */
int opusPayloadTypeForOffer (const std::string& offer)
{
    const auto lines = splitLines (offer);
    bool inAudio = false;
    int found = -1;

    for (const auto& line : lines)
    {
        if (startsWith (line, "m="))
        {
            if (found >= 0)
                break;

            inAudio = startsWith (line, "m=audio");
            continue;
        }

        if (! inAudio || ! startsWith (line, "a=rtpmap:"))
            continue;

        const auto space = line.find (' ');

        if (space == std::string::npos)
            continue;

        const auto pt = std::atoi (line.c_str() + 9);
        const auto codec = lowercase (line.substr (space + 1));

        if (startsWith (codec, "opus/48000") && pt >= 0 && pt <= 127)
        {
            if (pt == kDefaultPayloadType)
                return pt;

            if (found < 0)
                found = pt;
        }
    }

    return found;
}

/** Gives the answer's audio section exactly the codec line, format parameters,
    media id and stream identity that phones expect. */
std::string editAnswer (const std::string& answer, int payloadType, uint32_t ssrc, const std::string& mid)
{
    const auto lines = splitLines (answer);
    const auto pt = std::to_string (payloadType);
    const auto ssrcText = std::to_string (ssrc);
    std::vector<std::string> out;
    std::string oldMid;
    bool inAudio = false;
    bool seenAudio = false;

    auto finishAudio = [&]
    {
        out.push_back ("a=ssrc:" + ssrcText + " cname:" + kCname);
        out.push_back ("a=ssrc:" + ssrcText + " msid:" + kStreamId + " " + kTrackId);
        out.push_back (std::string ("a=msid:") + kStreamId + " " + kTrackId);
    };

    for (const auto& line : lines)
    {
        if (line.empty())
            continue;

        if (startsWith (line, "m="))
        {
            if (inAudio)
                finishAudio();

            inAudio = ! seenAudio && startsWith (line, "m=audio");
            seenAudio = seenAudio || inAudio;
            out.push_back (line);
            continue;
        }

        if (! inAudio)
        {
            out.push_back (line);
            continue;
        }

        if (startsWith (line, "a=ssrc:") || startsWith (line, "a=msid:") || startsWith (line, ("a=fmtp:" + pt + " ").c_str()))
            continue;

        if (startsWith (line, "a=mid:"))
        {
            oldMid = line.substr (6);
            out.push_back ("a=mid:" + mid);
            continue;
        }

        if (startsWith (line, ("a=rtpmap:" + pt + " ").c_str()))
        {
            out.push_back ("a=rtpmap:" + pt + " opus/48000/2");
            out.push_back ("a=fmtp:" + pt + " " + kOpusFmtp);
            continue;
        }

        out.push_back (line);
    }

    if (inAudio)
        finishAudio();

    std::string text;

    for (auto& line : out)
    {
        if (! oldMid.empty() && oldMid != mid && startsWith (line, "a=group:BUNDLE"))
        {
            std::string rebuilt;
            size_t pos = 0;

            while (pos <= line.size())
            {
                auto end = line.find (' ', pos);

                if (end == std::string::npos)
                    end = line.size();

                auto word = line.substr (pos, end - pos);
                rebuilt += (rebuilt.empty() ? "" : " ") + (word == oldMid ? mid : word);
                pos = end + 1;
            }

            line = rebuilt;
        }

        text += line + "\r\n";
    }

    return text;
}

bool isConnected (GstElement* dtlsenc)
{
    auto* property = g_object_class_find_property (G_OBJECT_GET_CLASS (dtlsenc), "connection-state");

    if (property == nullptr || ! G_IS_PARAM_SPEC_ENUM (property))
        return false;

    GValue value = G_VALUE_INIT;
    g_value_init (&value, property->value_type);
    g_object_get_property (G_OBJECT (dtlsenc), "connection-state", &value);
    const auto* enumValue = g_enum_get_value (G_PARAM_SPEC_ENUM (property)->enum_class, g_value_get_enum (&value));
    const bool connected = enumValue != nullptr && std::strcmp (enumValue->value_nick, "connected") == 0;
    g_value_unset (&value);
    return connected;
}

/** Ends each DTLS session with a close_notify, so that the phone learns at
    once that the connection is gone instead of after its consent checks fail. */
bool sayGoodbye (GstElement* pipeline)
{
    bool said = false;
    auto* it = gst_bin_iterate_recurse (GST_BIN (pipeline));
    GValue item = G_VALUE_INIT;

    while (gst_iterator_next (it, &item) == GST_ITERATOR_OK)
    {
        auto* element = GST_ELEMENT (g_value_get_object (&item));
        auto* factory = gst_element_get_factory (element);

        if (factory != nullptr && std::strcmp (GST_OBJECT_NAME (factory), "dtlsenc") == 0 && isConnected (element))
        {
            auto* pad = gst_element_get_static_pad (element, "sink");

            if (pad == nullptr)
                pad = gst_element_request_pad_simple (element, "sink");

            if (pad != nullptr)
            {
                said = gst_pad_send_event (pad, gst_event_new_eos()) || said;
                gst_object_unref (pad);
            }
        }

        g_value_reset (&item);
    }

    g_value_unset (&item);
    gst_iterator_free (it);
    return said;
}

/** Waits for a GstPromise with a time limit. The reply outlives a late answer. */
struct PromiseWaiter
{
    struct Shared
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };

    PromiseWaiter() : shared (std::make_shared<Shared>())
    {
        auto* holder = new std::shared_ptr<Shared> (shared);
        promise = gst_promise_new_with_change_func (
            [] (GstPromise*, gpointer data)
            {
                auto& s = **static_cast<std::shared_ptr<Shared>*> (data);
                std::lock_guard<std::mutex> l (s.m);
                s.done = true;
                s.cv.notify_all();
            },
            holder,
            [] (gpointer data) { delete static_cast<std::shared_ptr<Shared>*> (data); });
    }

    ~PromiseWaiter() { gst_promise_unref (promise); }

    /** True when the promise was answered in time and without an error. */
    bool wait (std::chrono::milliseconds limit, const WebRtcStreamer::StopCheck& shouldStop)
    {
        std::unique_lock<std::mutex> l (shared->m);

        if (! waitInSlices (l, shared->cv, limit, shouldStop, [this] { return shared->done; }))
            return false;

        l.unlock();

        if (gst_promise_wait (promise) != GST_PROMISE_RESULT_REPLIED)
            return false;

        const auto* reply = gst_promise_get_reply (promise);
        return reply == nullptr || ! gst_structure_has_field (reply, "error");
    }

    const GstStructure* reply() const { return gst_promise_get_reply (promise); }

    std::shared_ptr<Shared> shared;
    GstPromise* promise = nullptr;

    PromiseWaiter (const PromiseWaiter&) = delete;
    PromiseWaiter& operator= (const PromiseWaiter&) = delete;
};
} // namespace

//==============================================================================
struct WebRtcStreamer::Impl
{
    /** What the library's threads share with the registry: the connection's
        state as last reported, the count flag, the gathering signal and the
        packets kept for retransmission. Every signal handler holds a share. */
    struct Link
    {
        Impl* impl = nullptr;
        std::atomic<int> state { stateNew };
        std::atomic<int> countState { notCounted };
        std::atomic<int64_t> lastHeardMs { 0 };

        std::mutex gatherMutex;
        std::condition_variable gatherCv;
        bool gathered = false;

        uint32_t ssrc = 0;
        GstElement* appsrc = nullptr; // own reference, for retransmissions

        std::mutex storeMutex;
        std::array<std::vector<uint8_t>, kRetransmitStoreSize> store;

        ~Link()
        {
            if (appsrc != nullptr)
                gst_object_unref (appsrc);
        }

        void setState (int newState)
        {
            // A dead connection stays dead, whatever the library reports later.
            int current = state.load();

            while (current < stateDisconnected && ! state.compare_exchange_weak (current, newState)) {}
        }

        void open()
        {
            int expected = notCounted;

            if (state.load() < stateDisconnected && countState.compare_exchange_strong (expected, counted))
            {
                lastHeardMs.store (nowMs());
                impl->connectedPeerCount.fetch_add (1);
            }
        }

        void retire()
        {
            if (countState.exchange (retired) == counted)
                impl->connectedPeerCount.fetch_sub (1);
        }

        bool isOpen() const { return countState.load() == counted && state.load() == stateConnected; }
        bool isDead() const { return state.load() >= stateDisconnected; }

        void keep (const uint8_t* packet, size_t size, uint16_t sequence)
        {
            std::lock_guard<std::mutex> l (storeMutex);
            auto& slot = store[sequence % kRetransmitStoreSize];
            slot.assign (packet, packet + size);
        }

        void retransmit (uint16_t sequence)
        {
            GstBuffer* buffer = nullptr;

            {
                std::lock_guard<std::mutex> l (storeMutex);
                const auto& slot = store[sequence % kRetransmitStoreSize];

                if (slot.size() < 12 || ((slot[2] << 8) | slot[3]) != sequence)
                    return;

                buffer = gst_buffer_new_memdup (slot.data(), slot.size());
            }

            if (appsrc != nullptr)
                gst_app_src_push_buffer (GST_APP_SRC (appsrc), buffer);
            else
                gst_buffer_unref (buffer);
        }
    };

    struct Peer
    {
        explicit Peer (Impl& o) : owner (o), link (std::make_shared<Link>()) { link->impl = &o; }

        ~Peer()
        {
            link->retire();

            if (pipeline != nullptr)
                owner.tearDown (pipeline);
        }

        Impl& owner;
        GstElement* pipeline = nullptr; // owned
        GstElement* webrtc = nullptr;   // borrowed from the pipeline
        GstElement* appsrc = nullptr;   // borrowed from the pipeline
        std::shared_ptr<Link> link;
        uint32_t ssrc = 0;
        int64_t createdMs = nowMs();
        int payloadType = kDefaultPayloadType;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        std::vector<uint8_t> packet;

        Peer (const Peer&) = delete;
        Peer& operator= (const Peer&) = delete;
    };

    Impl() = default;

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
        for (auto* pipeline : doomed)
        {
            gst_element_set_state (pipeline, GST_STATE_NULL);
            gst_object_unref (pipeline);
        }
    }

    /** Starts the service thread once: it probes the elements, then warms up. */
    void start()
    {
        std::lock_guard<std::mutex> l (serviceMutex);

        if (! service.joinable() && ! quit)
            service = std::thread ([this] { serviceLoop(); });
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> l (serviceMutex);
        return quit;
    }

    /** Whether peers can be built at all; waits for the probe. */
    bool available (const StopCheck& shouldStop)
    {
        start();
        std::unique_lock<std::mutex> l (serviceMutex);

        try
        {
            waitInSlices (l, serviceCv, std::chrono::milliseconds (10000), shouldStop,
                          [this] { return probe != probeUnknown || quit; });
        }
        catch (const Cancelled&)
        {
            return false;
        }

        return probe == probePresent;
    }

    static bool isDead (const Peer& p) { return p.pipeline == nullptr || p.link->isDead(); }

    // Caller holds mutex.
    void pruneLocked()
    {
        peers.erase (std::remove_if (peers.begin(), peers.end(),
                                     [] (const std::shared_ptr<Peer>& p)
                                     {
                                         if (p != nullptr && ! isDead (*p))
                                             return false;

                                         if (p != nullptr)
                                             p->link->retire();

                                         return true;
                                     }),
                     peers.end());
    }

    /** Stopping a pipeline waits for its threads, so it never happens on the
        caller's thread nor inside the pipeline's own callbacks. */
    void tearDown (GstElement* pipeline)
    {
        {
            std::lock_guard<std::mutex> l (serviceMutex);
            doomed.push_back (pipeline);
        }

        serviceCv.notify_all();
    }

    void serviceLoop()
    {
        const bool present = elementsPresent();
        std::unique_lock<std::mutex> l (serviceMutex);
        probe = present ? probePresent : probeMissing;
        serviceCv.notify_all();

        if (present && ! quit)
        {
            l.unlock();
            warmUp();
            l.lock();
        }

        for (;;)
        {
            serviceCv.wait_for (l, std::chrono::milliseconds (250), [this] { return quit || ! doomed.empty(); });

            if (! doomed.empty())
            {
                std::vector<GstElement*> batch (doomed.begin(), doomed.end());
                doomed.clear();
                l.unlock();

                bool said = false;

                for (auto* pipeline : batch)
                    said = sayGoodbye (pipeline) || said;

                // Give the goodbyes a moment to leave before the sockets close.
                if (said)
                    std::this_thread::sleep_for (std::chrono::milliseconds (100));

                for (auto* pipeline : batch)
                {
                    gst_element_set_state (pipeline, GST_STATE_NULL);
                    gst_object_unref (pipeline);
                }

                l.lock();
                continue;
            }

            if (quit)
                break;

            l.unlock();
            uncountSilentPeers();
            pruneStalePeers();
            l.lock();
        }
    }

    /** Closes peers that died or never connected in time. Their pipelines go
        to the teardown queue once the registry's lock is released. */
    void pruneStalePeers()
    {
        std::vector<std::shared_ptr<Peer>> stale;
        const auto now = nowMs();

        {
            std::lock_guard<std::mutex> l (mutex);

            for (auto it = peers.begin(); it != peers.end();)
            {
                auto& p = *it;

                if (p != nullptr && ! isDead (*p) && p->link->countState.load() == notCounted
                    && now - p->createdMs > kConnectTimeoutMs)
                    p->link->setState (stateFailed);

                if (p == nullptr || isDead (*p))
                {
                    if (p != nullptr)
                        p->link->retire();

                    stale.push_back (std::move (p));
                    it = peers.erase (it);
                }
                else
                {
                    ++it;
                }
            }
        }
    }

    /** Offers in progress plus answered peers that have not connected yet.
        Caller holds mutex. */
    int pendingLocked() const
    {
        int pending = offersInFlight;

        for (auto& p : peers)
            if (p != nullptr && ! isDead (*p) && p->link->countState.load() == notCounted)
                ++pending;

        return pending;
    }

    void uncountSilentPeers()
    {
        const auto now = nowMs();
        std::lock_guard<std::mutex> l (mutex);

        for (auto& p : peers)
        {
            auto& link = *p->link;

            if (link.isOpen() && now - link.lastHeardMs.load() > kSilenceBeforeDeadMs)
            {
                link.setState (stateDisconnected);
                link.retire();
            }
        }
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

        try
        {
            createPeer (kWarmUpOffer, 0, [this] { return stopping(); }, false);
        }
        catch (const std::exception&) {}
    }

    std::shared_ptr<Peer> createPeer (const std::string& offer, uint32_t ssrc, const StopCheck& shouldStop,
                                      bool waitForCandidates = true);

    std::mutex mutex;
    std::vector<std::shared_ptr<Peer>> peers;
    std::atomic<int32_t> connectedPeerCount { 0 };
    uint32_t nextSsrc = 42;
    int offersInFlight = 0;        // guarded by mutex
    uint32_t closeGeneration = 0;  // guarded by mutex; close() moves it on

    enum Probe { probeUnknown, probePresent, probeMissing };

    std::mutex serviceMutex;
    std::condition_variable serviceCv;
    std::deque<GstElement*> doomed;
    Probe probe = probeUnknown;
    bool quit = false;
    std::thread service;
};

namespace
{
using Link = WebRtcStreamer::Impl::Link;

// Each signal handler holds its own share of the link, released when the
// library drops the handler.
gpointer shareLink (const std::shared_ptr<Link>& link) { return new std::shared_ptr<Link> (link); }
void releaseLink (gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Link>*> (data); }
Link& linkFrom (gpointer data) { return **static_cast<std::shared_ptr<Link>*> (data); }

void onConnectionState (GstElement* webrtc, GParamSpec*, gpointer data)
{
    auto& link = linkFrom (data);
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get (webrtc, "connection-state", &s, nullptr);

    link.setState ((int) s);

    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
        link.open();
    else if (s >= GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED)
        link.retire();
}

// A phone that hangs up closes its DTLS session while ICE stays connected.
void onDtlsState (GstWebRTCDTLSTransport* transport, GParamSpec*, gpointer data)
{
    auto& link = linkFrom (data);
    GstWebRTCDTLSTransportState s = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get (transport, "state", &s, nullptr);

    if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || s == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
    {
        link.setState (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ? stateClosed : stateFailed);
        link.retire();
    }
}

void onGatheringState (GstElement* webrtc, GParamSpec*, gpointer data)
{
    auto& link = linkFrom (data);
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get (webrtc, "ice-gathering-state", &s, nullptr);

    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
    {
        std::lock_guard<std::mutex> l (link.gatherMutex);
        link.gathered = true;
        link.gatherCv.notify_all();
    }
}

void onRtcpFromPeer (GstElement*, guint, guint, gpointer data)
{
    linkFrom (data).lastHeardMs.store (nowMs());
}

GstPadProbeReturn onUpstreamEvent (GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* event = GST_PAD_PROBE_INFO_EVENT (info);

    if (event == nullptr || GST_EVENT_TYPE (event) != GST_EVENT_CUSTOM_UPSTREAM
        || ! gst_event_has_name (event, "GstRTPRetransmissionRequest"))
        return GST_PAD_PROBE_OK;

    auto& link = linkFrom (data);
    const auto* s = gst_event_get_structure (event);
    guint seqnum = 0, ssrc = 0;

    if (gst_structure_get_uint (s, "seqnum", &seqnum) && gst_structure_get_uint (s, "ssrc", &ssrc) && ssrc == link.ssrc)
        link.retransmit ((uint16_t) seqnum);

    return GST_PAD_PROBE_DROP;
}

void releaseLinkData (gpointer data) { delete static_cast<std::shared_ptr<Link>*> (data); }

// Without negotiated RTX the library's retransmission sender swallows the
// phone's NACKs; this element sits in front of it and answers them itself.
GstElement* onRequestAuxSender (GstElement*, GstWebRTCDTLSTransport*, gpointer data)
{
    auto* element = gst_element_factory_make ("identity", nullptr);

    if (element == nullptr)
        return nullptr;

    auto* src = gst_element_get_static_pad (element, "src");
    gst_pad_add_probe (src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                       shareLink (*static_cast<std::shared_ptr<Link>*> (data)), releaseLinkData);
    gst_object_unref (src);
    return element;
}

void configureElement (GstElement* element)
{
    auto* factory = gst_element_get_factory (element);

    if (factory == nullptr)
        return;

    const std::string name = GST_OBJECT_NAME (factory);

    if (name == "srtpenc")
    {
        // Retransmitted packets repeat a sequence number.
        g_object_set (element, "allow-repeat-tx", TRUE, nullptr);
    }
    else if (name == "nicesrc" || name == "nicesink")
    {
        GObject* agent = nullptr;
        g_object_get (element, "agent", &agent, nullptr);

        if (agent != nullptr)
        {
            // UPnP discovery only delays gathering; phones are on the same LAN.
            if (g_object_class_find_property (G_OBJECT_GET_CLASS (agent), "upnp") != nullptr)
                g_object_set (agent, "upnp", FALSE, nullptr);

            g_object_unref (agent);
        }
    }
}

// Bins arrive with their children already inside, so look through each one.
void onDeepElementAdded (GstBin*, GstBin*, GstElement* element, gpointer)
{
    configureElement (element);

    if (! GST_IS_BIN (element))
        return;

    auto* it = gst_bin_iterate_recurse (GST_BIN (element));
    GValue item = G_VALUE_INIT;

    while (gst_iterator_next (it, &item) == GST_ITERATOR_OK)
    {
        configureElement (GST_ELEMENT (g_value_get_object (&item)));
        g_value_reset (&item);
    }

    g_value_unset (&item);
    gst_iterator_free (it);
}

void setIfPresent (GObject* object, const char* property, gboolean value)
{
    if (object != nullptr && g_object_class_find_property (G_OBJECT_GET_CLASS (object), property) != nullptr)
        g_object_set (object, property, value, nullptr);
}

void connectLinked (gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Link>& link)
{
    g_signal_connect_data (instance, signal, callback, shareLink (link), releaseLink, (GConnectFlags) 0);
}
} // namespace

std::string WebRtcStreamer::midForOffer (const std::string& offer)
{
    const auto audio = offer.find ("m=audio");

    if (audio == std::string::npos)
        return "0";

    const auto nextSection = offer.find ("\nm=", audio);
    const auto mid = offer.find ("a=mid:", audio);

    if (mid == std::string::npos || (nextSection != std::string::npos && mid > nextSection))
        return "0";

    const auto start = mid + 6;
    const auto end = offer.find_first_of ("\r\n", start);
    return offer.substr (start, end == std::string::npos ? std::string::npos : end - start);
}

std::shared_ptr<WebRtcStreamer::Impl::Peer> WebRtcStreamer::Impl::createPeer (const std::string& offer, uint32_t ssrc,
                                                                               const StopCheck& shouldStop, bool waitForCandidates)
{
    if (! ensureGstInitialised())
        throw std::runtime_error ("GStreamer unavailable");

    auto peer = std::make_shared<Peer> (*this);
    auto& link = peer->link;
    peer->ssrc = ssrc;
    link->ssrc = ssrc;
    const auto mid = midForOffer (offer);
    const auto payloadType = opusPayloadTypeForOffer (offer);

    if (payloadType < 0)
        throw std::runtime_error ("offer has no Opus audio");

    peer->payloadType = payloadType;

    std::random_device random;
    peer->sequence = (uint16_t) random();
    peer->timestamp = (uint32_t) random();

    GstSDPMessage* sdp = nullptr;

    if (gst_sdp_message_new_from_text (offer.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr)
        throw std::runtime_error ("unreadable offer");

    auto* remote = gst_webrtc_session_description_new (GST_WEBRTC_SDP_TYPE_OFFER, sdp);

    struct DescriptionGuard
    {
        GstWebRTCSessionDescription* d;
        ~DescriptionGuard() { gst_webrtc_session_description_free (d); }
    } remoteGuard { remote };

    peer->pipeline = gst_pipeline_new (nullptr);

    if (peer->pipeline != nullptr)
        gst_object_ref_sink (peer->pipeline);

    peer->appsrc = gst_element_factory_make ("appsrc", nullptr);
    peer->webrtc = gst_element_factory_make ("webrtcbin", nullptr);

    if (peer->pipeline == nullptr || peer->appsrc == nullptr || peer->webrtc == nullptr)
    {
        if (peer->appsrc != nullptr) gst_object_unref (gst_object_ref_sink (peer->appsrc));
        if (peer->webrtc != nullptr) gst_object_unref (gst_object_ref_sink (peer->webrtc));
        peer->appsrc = peer->webrtc = nullptr;
        throw std::runtime_error ("GStreamer elements missing");
    }

    gst_bin_add_many (GST_BIN (peer->pipeline), peer->appsrc, peer->webrtc, nullptr);
    link->appsrc = GST_ELEMENT (gst_object_ref (peer->appsrc));

    auto* bus = gst_element_get_bus (peer->pipeline);
    gst_bus_set_sync_handler (bus, dropBusMessage, nullptr, nullptr);
    gst_object_unref (bus);

    g_signal_connect (peer->pipeline, "deep-element-added", G_CALLBACK (onDeepElementAdded), nullptr);

    auto* caps = gst_caps_new_simple ("application/x-rtp",
                                      "media", G_TYPE_STRING, "audio",
                                      "encoding-name", G_TYPE_STRING, "OPUS",
                                      "clock-rate", G_TYPE_INT, 48000,
                                      "payload", G_TYPE_INT, payloadType,
                                      "ssrc", G_TYPE_UINT, peer->ssrc,
                                      nullptr);
    g_object_set (peer->appsrc,
                  "caps", caps,
                  "is-live", TRUE,
                  "format", GST_FORMAT_TIME,
                  "do-timestamp", TRUE,
                  "max-bytes", (guint64) 1 << 20,
                  nullptr);

    // A stalled connection must not queue audio without bound: drop the oldest.
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (peer->appsrc), "leaky-type") != nullptr)
        gst_util_set_object_arg (G_OBJECT (peer->appsrc), "leaky-type", "downstream");

    g_object_set (peer->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    {
        GObject* ice = nullptr;
        g_object_get (peer->webrtc, "ice-agent", &ice, nullptr);
        setIfPresent (ice, "ice-tcp", FALSE);

        if (ice != nullptr)
            g_object_unref (ice);
    }

    if (auto* rtpbin = gst_bin_get_by_name (GST_BIN (peer->webrtc), "rtpbin"))
    {
        auto* sdes = gst_structure_new ("application/x-rtp-source-sdes", "cname", G_TYPE_STRING, kCname, nullptr);
        g_object_set (rtpbin, "sdes", sdes, nullptr);
        gst_structure_free (sdes);
        connectLinked (rtpbin, "on-ssrc-active", G_CALLBACK (onRtcpFromPeer), link);
        gst_object_unref (rtpbin);
    }

    connectLinked (peer->webrtc, "notify::connection-state", G_CALLBACK (onConnectionState), link);
    connectLinked (peer->webrtc, "notify::ice-gathering-state", G_CALLBACK (onGatheringState), link);
    connectLinked (peer->webrtc, "request-aux-sender", G_CALLBACK (onRequestAuxSender), link);

    auto* sinkPad = gst_element_request_pad_simple (peer->webrtc, "sink_%u");
    auto* srcPad = gst_element_get_static_pad (peer->appsrc, "src");
    const auto linked = sinkPad != nullptr && srcPad != nullptr && gst_pad_link (srcPad, sinkPad) == GST_PAD_LINK_OK;
    GstWebRTCRTPTransceiver* transceiver = nullptr;

    if (sinkPad != nullptr)
    {
        g_object_get (sinkPad, "transceiver", &transceiver, nullptr);
        gst_object_unref (sinkPad);
    }

    if (srcPad != nullptr)
        gst_object_unref (srcPad);

    struct TransceiverGuard
    {
        GstWebRTCRTPTransceiver* t;
        ~TransceiverGuard() { if (t != nullptr) gst_object_unref (t); }
    } transceiverGuard { transceiver };

    if (! linked || transceiver == nullptr)
    {
        gst_caps_unref (caps);
        throw std::runtime_error ("cannot link the track");
    }

    g_object_set (transceiver,
                  "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                  "codec-preferences", caps,
                  nullptr);
    setIfPresent (G_OBJECT (transceiver), "do-nack", TRUE);
    gst_caps_unref (caps);

    if (gst_element_set_state (peer->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    {
        throw std::runtime_error ("pipeline refused to start");
    }

    {
        PromiseWaiter waiter;
        g_signal_emit_by_name (peer->webrtc, "set-remote-description", remote, waiter.promise);

        if (! waiter.wait (kSignallingWait, shouldStop))
        {
            throw std::runtime_error ("offer refused");
        }
    }

    GstWebRTCSessionDescription* answer = nullptr;

    {
        PromiseWaiter waiter;
        g_signal_emit_by_name (peer->webrtc, "create-answer", nullptr, waiter.promise);
        if (waiter.wait (kSignallingWait, shouldStop) && waiter.reply() != nullptr)
            gst_structure_get (waiter.reply(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    }

    if (answer == nullptr)
    {
        throw std::runtime_error ("no answer");
    }

    auto* answerText = gst_sdp_message_as_text (answer->sdp);
    const auto edited = editAnswer (answerText, payloadType, peer->ssrc, mid);
    g_free (answerText);
    gst_webrtc_session_description_free (answer);

    GstSDPMessage* editedSdp = nullptr;

    if (gst_sdp_message_new_from_text (edited.c_str(), &editedSdp) != GST_SDP_OK || editedSdp == nullptr)
    {
        throw std::runtime_error ("edited answer unreadable");
    }

    auto* local = gst_webrtc_session_description_new (GST_WEBRTC_SDP_TYPE_ANSWER, editedSdp);
    DescriptionGuard localGuard { local };

    {
        PromiseWaiter waiter;
        g_signal_emit_by_name (peer->webrtc, "set-local-description", local, waiter.promise);

        if (! waiter.wait (kSignallingWait, shouldStop))
        {
            throw std::runtime_error ("answer refused");
        }
    }

    {
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get (transceiver, "sender", &sender, nullptr);

        if (sender != nullptr)
        {
            GstWebRTCDTLSTransport* dtls = nullptr;
            g_object_get (sender, "transport", &dtls, nullptr);

            if (dtls != nullptr)
            {
                connectLinked (dtls, "notify::state", G_CALLBACK (onDtlsState), link);
                gst_object_unref (dtls);
            }

            gst_object_unref (sender);
        }

    }

    if (waitForCandidates)
    {
        std::unique_lock<std::mutex> l (link->gatherMutex);
        waitInSlices (l, link->gatherCv, kGatheringWait, shouldStop, [&] { return link->gathered; });
    }

    return peer;
}

//==============================================================================
WebRtcStreamer::WebRtcStreamer() : impl (std::make_unique<Impl>()) {}

WebRtcStreamer::~WebRtcStreamer()
{
    close();
}

void WebRtcStreamer::start()
{
    impl->start();
}

bool WebRtcStreamer::isAvailable (const StopCheck& shouldStop)
{
    return impl->available (shouldStop);
}

std::string WebRtcStreamer::handleOffer (const std::string& offer, const StopCheck& shouldStop)
{
    if (offer.empty() || ! impl->available (shouldStop))
        return {};

    uint32_t ssrc = 0;
    uint32_t generation = 0;

    {
        std::lock_guard<std::mutex> l (impl->mutex);

        if (impl->pendingLocked() >= kMaxPendingPeers)
            return {};

        ssrc = impl->nextSsrc++;
        generation = impl->closeGeneration;
        ++impl->offersInFlight;
    }

    struct InFlight
    {
        Impl& impl;
        ~InFlight() { std::lock_guard<std::mutex> l (impl.mutex); --impl.offersInFlight; }
    } inFlight { *impl };

    // A close() while this offer is being answered ends it too.
    auto* owner = impl.get();
    const StopCheck stop = [owner, generation, &shouldStop]
    {
        if (shouldStop && shouldStop())
            return true;

        std::lock_guard<std::mutex> l (owner->mutex);
        return owner->closeGeneration != generation;
    };

    std::string answer;
    std::shared_ptr<Impl::Peer> peer;

    try
    {
        peer = impl->createPeer (offer, ssrc, stop);
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get (peer->webrtc, "local-description", &local, nullptr);

        if (local != nullptr)
        {
            auto* text = gst_sdp_message_as_text (local->sdp);
            answer = text != nullptr ? text : "";
            g_free (text);
            gst_webrtc_session_description_free (local);
        }
    }
    catch (const std::exception&)
    {
        return {};
    }

    if (answer.empty())
        return {};

    std::lock_guard<std::mutex> l (impl->mutex);

    if (impl->closeGeneration != generation)
        return {}; // the peer is torn down on the way out

    impl->pruneLocked();
    impl->peers.push_back (std::move (peer));
    return answer;
}

void WebRtcStreamer::sendOpusPacket (const uint8_t* data, int size)
{
    if (data == nullptr || size <= 0)
        return;

    std::lock_guard<std::mutex> lock (impl->mutex);
    auto& peers = impl->peers;

    for (auto it = peers.begin(); it != peers.end();)
    {
        auto& peer = *it;

        if (peer == nullptr || Impl::isDead (*peer))
        {
            if (peer != nullptr)
                peer->link->retire();

            it = peers.erase (it);
            continue;
        }

        if (peer->appsrc != nullptr && peer->link->isOpen())
        {
            peer->timestamp += kSamplesPerPacket;
            const auto seq = peer->sequence++;
            auto& packet = peer->packet;
            packet.resize (12 + (size_t) size);
            packet[0] = 0x80;
            packet[1] = (uint8_t) (peer->payloadType & 0x7f);
            packet[2] = (uint8_t) (seq >> 8);
            packet[3] = (uint8_t) seq;

            for (int i = 0; i < 4; ++i)
            {
                packet[(size_t) (4 + i)] = (uint8_t) (peer->timestamp >> (24 - 8 * i));
                packet[(size_t) (8 + i)] = (uint8_t) (peer->ssrc >> (24 - 8 * i));
            }

            std::memcpy (packet.data() + 12, data, (size_t) size);
            peer->link->keep (packet.data(), packet.size(), seq);
            gst_app_src_push_buffer (GST_APP_SRC (peer->appsrc), gst_buffer_new_memdup (packet.data(), packet.size()));
        }

        ++it;
    }
}

int WebRtcStreamer::getConnectedPeerCount() const noexcept
{
    return impl->connectedPeerCount.load();
}

void WebRtcStreamer::close()
{
    std::vector<std::shared_ptr<Impl::Peer>> closing;

    {
        std::lock_guard<std::mutex> lock (impl->mutex);
        ++impl->closeGeneration;
        closing.swap (impl->peers);

        for (auto& p : closing)
            if (p != nullptr)
                p->link->retire();
    }

    // Each peer hands its pipeline to the service thread as it goes.
    closing.clear();
}
