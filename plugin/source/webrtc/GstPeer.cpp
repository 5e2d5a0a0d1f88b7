// One phone's pipeline from start to end: building it, negotiating the
// answer, and the GStreamer callbacks that send, resend and watch it. Those
// callbacks run on GStreamer's threads against one PeerLink and must agree on
// its lifetime, so they stay beside the code that hands the link out.

#include "GstPeer.h"
#include "LibraryHandOver.h"
#include "PeerLink.h"
#include "SdpAnswer.h"
#include "SenderReport.h"
#include "SignalCall.h"
#include "core/ThreadPriority.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace
{
constexpr auto kGatheringWait = std::chrono::seconds (3);

// Every element a peer is built from, webrtcbin's own children included: with
// one missing, no offer can ever be answered.
const char* const kRequiredElements[] = { "appsrc", "webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec",
                                          "srtpenc", "srtpdec", "rtpbin" };

bool ensureGstInitialised()
{
    static std::once_flag once;
    static bool initialised = false;
    std::call_once (once, [] { initialised = gst_init_check (nullptr, nullptr, nullptr); });
    return initialised;
}

/** Whether a streaming thread of this element carries our packets out: our
    appsrc's, and those inside webrtcbin's transport send bin (the DTLS
    encoder's). Whatever handles what a peer sends (the transport receive bin:
    nicesrc and the queue after it) is not, nor is anything not recognised. */
bool carriesOutgoingPackets (GstElement* owner)
{
    if (owner == nullptr)
        return false;

    if (auto* factory = gst_element_get_factory (owner); factory != nullptr && std::strcmp (GST_OBJECT_NAME (factory), "appsrc") == 0)
        return true;

    bool inSendBin = false;
    auto* object = GST_OBJECT (gst_object_ref (owner));

    while (object != nullptr && ! inSendBin)
    {
        inSendBin = std::strcmp (G_OBJECT_TYPE_NAME (object), "TransportSendBin") == 0;
        auto* parent = gst_object_get_parent (object);
        gst_object_unref (object);
        object = parent;
    }

    if (object != nullptr)
        gst_object_unref (object);

    return inSendBin;
}

GstBusSyncReply dropBusMessage (GstBus*, GstMessage* message, gpointer)
{
    // Each streaming thread of the pipeline announces its start and its end
    // from within itself. Those that send packets of ours (resends, and the
    // DTLS encoder's records) are raised above ordinary threads as they start,
    // so that a busy machine does not hold them back and send them in bursts;
    // live packets go out on the streaming thread that made them. The threads
    // that take in what peers send stay ordinary: a flood at them must not run
    // ahead of the DAW's own threads. Threads come from GStreamer's pool and
    // go back to it, so each is lowered again as its work ends.
    if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_STREAM_STATUS)
    {
        GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
        GstElement* owner = nullptr;
        gst_message_parse_stream_status (message, &type, &owner);

        if (type == GST_STREAM_STATUS_TYPE_ENTER && carriesOutgoingPackets (owner))
            ThreadPriority::raiseCurrentThread();
        else if (type == GST_STREAM_STATUS_TYPE_LEAVE)
            ThreadPriority::lowerCurrentThread();
    }

    // A dropped message is ours to release.
    gst_message_unref (message);
    return GST_BUS_DROP;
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
} // namespace

//==============================================================================
namespace
{
using Link = PeerLink;

// Each signal handler holds its own share of the link, released when the
// library drops the handler. The library carries the share to its threads.
gpointer shareLink (const std::shared_ptr<Link>& link)
{
    auto* share = new std::shared_ptr<Link> (link);
    LibraryHandOver::give (share);
    return share;
}

void releaseLinkData (gpointer data)
{
    LibraryHandOver::take (data);
    delete static_cast<std::shared_ptr<Link>*> (data);
}

void releaseLink (gpointer data, GClosure*) { releaseLinkData (data); }

/** One run of a handler on its share of the link. The library holds the share
    for the whole run and may release it on another thread right after, so
    everything the run did with the link is handed back when it ends. */
class HandlerRun
{
public:
    explicit HandlerRun (gpointer d) noexcept : data (d) { LibraryHandOver::take (data); }
    ~HandlerRun() { LibraryHandOver::give (data); }

    const std::shared_ptr<Link>& share() const noexcept { return *static_cast<std::shared_ptr<Link>*> (data); }
    Link& link() const noexcept { return *share(); }

    HandlerRun (const HandlerRun&) = delete;
    HandlerRun& operator= (const HandlerRun&) = delete;

private:
    gpointer data;
};

void connectLinked (gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Link>& link)
{
    g_signal_connect_data (instance, signal, callback, shareLink (link), releaseLink, (GConnectFlags) 0);
}

void onConnectionState (GstElement* webrtc, GParamSpec*, gpointer data)
{
    const HandlerRun run (data);
    auto& link = run.link();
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
    const HandlerRun run (data);
    auto& link = run.link();
    GstWebRTCDTLSTransportState s = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get (transport, "state", &s, nullptr);

    if (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || s == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
    {
        link.setState (s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ? PeerLink::stateClosed : PeerLink::stateFailed);
        link.retire();
    }
}

void onGatheringState (GstElement* webrtc, GParamSpec*, gpointer data)
{
    const HandlerRun run (data);
    auto& link = run.link();
    GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get (webrtc, "ice-gathering-state", &s, nullptr);

    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
    {
        try
        {
            link.gathered();
        }
        catch (...) {} // the answer then goes out when its wait for candidates ends
    }
}

void onRtcpFromPeer (GstElement*, guint, guint, gpointer data)
{
    HandlerRun (data).link().heardFromPhone();
}

GstPadProbeReturn onUpstreamEvent (GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* event = GST_PAD_PROBE_INFO_EVENT (info);

    if (event == nullptr || GST_EVENT_TYPE (event) != GST_EVENT_CUSTOM_UPSTREAM
        || ! gst_event_has_name (event, "GstRTPRetransmissionRequest"))
        return GST_PAD_PROBE_OK;

    const HandlerRun run (data);
    auto& link = run.link();
    const auto* s = gst_event_get_structure (event);
    guint seqnum = 0, ssrc = 0;

    // Only this peer's own track: a request naming another SSRC (another
    // phone's, or a made-up one) gets nothing.
    if (gst_structure_get_uint (s, "seqnum", &seqnum) && gst_structure_get_uint (s, "ssrc", &ssrc)
        && ssrc == link.getPacketizer().getSsrc())
    {
        try
        {
            link.retransmit ((uint16_t) seqnum);
        }
        catch (...) {} // a resend that cannot be made now is a loss, as on the air
    }

    return GST_PAD_PROBE_DROP;
}

int64_t steadyNs() noexcept
{
    using namespace std::chrono;
    return duration_cast<nanoseconds> (steady_clock::now().time_since_epoch()).count();
}

// Live packets no longer pass the RTP session, so the reports it writes are
// made to say what was really sent, just before they are protected.
GstPadProbeReturn onRtcpToPhone (GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* buffer = GST_PAD_PROBE_INFO_BUFFER (info);

    if (buffer == nullptr)
        return GST_PAD_PROBE_OK;

    const HandlerRun run (data);
    auto& link = run.link();

    try
    {
        using namespace std::chrono;
        const auto unixNs = duration_cast<nanoseconds> (system_clock::now().time_since_epoch()).count();
        const auto sender = link.getTally().infoAt (steadyNs(), unixNs);

        if (! sender.has_value())
            return GST_PAD_PROBE_OK;

        std::vector<uint8_t> bytes (gst_buffer_get_size (buffer));
        gst_buffer_extract (buffer, 0, bytes.data(), bytes.size());

        if (! SenderReport::rewrite (bytes, link.getPacketizer().getSsrc(), *sender))
            return GST_PAD_PROBE_OK;

        auto* rewritten = gst_buffer_new_memdup (bytes.data(), bytes.size());
        gst_buffer_copy_into (rewritten, buffer, GST_BUFFER_COPY_METADATA, 0, (gsize) -1);
        gst_buffer_unref (buffer);
        GST_PAD_PROBE_INFO_DATA (info) = rewritten;
    }
    catch (...) {} // the report goes out as the session wrote it

    return GST_PAD_PROBE_OK;
}

// Without negotiated RTX the library's retransmission sender swallows the
// phone's NACKs; this element sits in front of it and answers them itself.
GstElement* onRequestAuxSender (GstElement*, GstWebRTCDTLSTransport*, gpointer data)
{
    gpointer share = nullptr;

    try
    {
        share = shareLink (HandlerRun (data).share());
    }
    catch (...)
    {
        return nullptr; // no answers to NACKs for this peer, which still plays
    }

    auto* element = gst_element_factory_make ("identity", nullptr);

    if (element == nullptr)
    {
        releaseLinkData (share);
        return nullptr;
    }

    auto* src = gst_element_get_static_pad (element, "src");
    gst_pad_add_probe (src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, share, releaseLinkData);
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
        // Retransmitted packets repeat a sequence number. SRTP refuses to
        // protect a packet further behind the newest than its replay window,
        // and that refusal is a flow error that ends the peer's stream for
        // good; the window must therefore reach past every packet we keep.
        g_object_set (element, "allow-repeat-tx", TRUE, nullptr);

        if (g_object_class_find_property (G_OBJECT_GET_CLASS (element), "replay-window-size") != nullptr)
            g_object_set (element, "replay-window-size", (guint) (2 * RtpOpusPacketizer::storeSize), nullptr);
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
void configureTree (GstElement* element)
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

void onDeepElementAdded (GstBin*, GstBin*, GstElement* element, gpointer)
{
    try
    {
        configureTree (element);
    }
    catch (...) {} // an element left with its defaults still works
}

void setIfPresent (GObject* object, const char* property, gboolean value)
{
    if (object != nullptr && g_object_class_find_property (G_OBJECT_GET_CLASS (object), property) != nullptr)
        g_object_set (object, property, value, nullptr);
}

struct DescriptionGuard
{
    GstWebRTCSessionDescription* d;
    ~DescriptionGuard() { if (d != nullptr) gst_webrtc_session_description_free (d); }
};

/** Reads SDP text and makes it webrtcbin's remote offer or local answer. */
void applyDescription (GstElement* webrtc, GstWebRTCSDPType type, const std::string& text, const StopCheck& shouldStop)
{
    const bool isOffer = type == GST_WEBRTC_SDP_TYPE_OFFER;
    GstSDPMessage* sdp = nullptr;

    if (gst_sdp_message_new_from_text (text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr)
    {
        if (isOffer)
            throw GstPeer::UnusableOffer ("unreadable offer");

        throw std::runtime_error ("unreadable answer");
    }

    DescriptionGuard description { gst_webrtc_session_description_new (type, sdp) };
    SignalCall call (webrtc, isOffer ? "set-remote-description" : "set-local-description", description.d);

    if (! call.wait (shouldStop))
    {
        // webrtcbin replies with the reason when it refuses a description; for
        // the offer that reason is the offer's content.
        if (isOffer && call.failed())
            throw GstPeer::UnusableOffer ("offer refused");

        throw std::runtime_error ("description refused");
    }
}

struct ObjectGuard
{
    gpointer object;
    ~ObjectGuard() { if (object != nullptr) gst_object_unref (object); }
};
} // namespace

//==============================================================================
GstPeer::GstPeer (uint32_t s, Counter count, RetransmitCounts counts, Disposer d)
    : connectedCount (std::move (count)), retransmitCounts (std::move (counts)), disposer (std::move (d)), ssrc (s),
      createdMs (PeerLink::nowMs())
{
}

GstPeer::~GstPeer()
{
    if (link != nullptr)
        link->retire();

    if (livePad != nullptr)
    {
        // Nothing pushes any more (the registry let go of this peer first); the
        // pipeline may be stopped later, on another thread, without this pad.
        if (auto* peer = gst_pad_get_peer (livePad))
        {
            gst_pad_unlink (livePad, peer);
            gst_object_unref (peer);
        }

        gst_object_unref (livePad);
    }

    if (clock != nullptr)
        gst_object_unref (clock);

    shortcut.release();

    if (pipeline != nullptr)
        disposer (pipeline);
}

bool GstPeer::elementsPresent()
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

std::string GstPeer::answer (const std::string& offer, const StopCheck& shouldStop, bool waitForCandidates)
{
    if (! ensureGstInitialised())
        throw std::runtime_error ("GStreamer unavailable");

    const auto payloadType = SdpAnswer::opusPayloadType (offer);

    if (payloadType < 0)
        throw UnusableOffer ("offer has no Opus audio");

    link = std::make_shared<PeerLink> (connectedCount, retransmitCounts, ssrc, payloadType);

    ObjectGuard transceiver { build (payloadType) };
    negotiate (offer, payloadType, shouldStop);
    watch (static_cast<GstWebRTCRTPTransceiver*> (transceiver.object));

    if (waitForCandidates)
    {
        std::unique_lock<std::mutex> l (link->gatherMutex);
        waitInSlices (l, link->gatherCv, kGatheringWait, shouldStop, [&] { return link->isGathered; });
    }

    GstWebRTCSessionDescription* local = nullptr;
    g_object_get (webrtc, "local-description", &local, nullptr);
    DescriptionGuard localGuard { local };

    if (local == nullptr)
        throw std::runtime_error ("no local description");

    auto* text = gst_sdp_message_as_text (local->sdp);
    std::string result = text != nullptr ? text : "";
    g_free (text);
    return result;
}

GstWebRTCRTPTransceiver* GstPeer::build (int payloadType)
{
    pipeline = gst_pipeline_new (nullptr);

    if (pipeline != nullptr)
        gst_object_ref_sink (pipeline);

    appsrc = gst_element_factory_make ("appsrc", nullptr);
    auto* funnel = gst_element_factory_make ("funnel", nullptr);
    webrtc = gst_element_factory_make ("webrtcbin", nullptr);

    if (pipeline == nullptr || appsrc == nullptr || funnel == nullptr || webrtc == nullptr)
    {
        if (appsrc != nullptr) gst_object_unref (gst_object_ref_sink (appsrc));
        if (funnel != nullptr) gst_object_unref (gst_object_ref_sink (funnel));
        if (webrtc != nullptr) gst_object_unref (gst_object_ref_sink (webrtc));
        appsrc = webrtc = nullptr;
        throw std::runtime_error ("GStreamer elements missing");
    }

    // Live packets and resends meet in the funnel, which serialises them. The
    // live ones are pushed by the streaming thread itself, straight through
    // RTP, SRTP and onto the socket: a hop through appsrc's own thread cost
    // every phone two wake-ups and a handful of context switches per packet,
    // most of what a further phone cost. Resends keep appsrc and its thread,
    // so that the thread taking in a phone's NACKs never sends anything.
    gst_bin_add_many (GST_BIN (pipeline), appsrc, funnel, webrtc, nullptr);
    link->setSource (appsrc);

    auto* bus = gst_element_get_bus (pipeline);
    gst_bus_set_sync_handler (bus, dropBusMessage, nullptr, nullptr);
    gst_object_unref (bus);

    g_signal_connect (pipeline, "deep-element-added", G_CALLBACK (onDeepElementAdded), nullptr);

    auto* caps = gst_caps_new_simple ("application/x-rtp",
                                      "media", G_TYPE_STRING, "audio",
                                      "encoding-name", G_TYPE_STRING, "OPUS",
                                      "clock-rate", G_TYPE_INT, 48000,
                                      "payload", G_TYPE_INT, payloadType,
                                      "ssrc", G_TYPE_UINT, ssrc,
                                      nullptr);

    struct CapsGuard
    {
        GstCaps* c;
        ~CapsGuard() { gst_caps_unref (c); }
    } capsGuard { caps };

    g_object_set (appsrc,
                  "caps", caps,
                  "is-live", TRUE,
                  "format", GST_FORMAT_TIME,
                  "do-timestamp", TRUE,
                  "max-bytes", (guint64) 1 << 20,
                  nullptr);

    // A stalled connection must not queue audio without bound: drop the oldest.
    if (g_object_class_find_property (G_OBJECT_GET_CLASS (appsrc), "leaky-type") != nullptr)
        gst_util_set_object_arg (G_OBJECT (appsrc), "leaky-type", "downstream");

    g_object_set (webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    {
        GObject* ice = nullptr;
        g_object_get (webrtc, "ice-agent", &ice, nullptr);
        setIfPresent (ice, "ice-tcp", FALSE);

        if (ice != nullptr)
            g_object_unref (ice);
    }

    if (auto* rtpbin = gst_bin_get_by_name (GST_BIN (webrtc), "rtpbin"))
    {
        auto* sdes = gst_structure_new ("application/x-rtp-source-sdes", "cname", G_TYPE_STRING, SdpAnswer::cname, nullptr);
        g_object_set (rtpbin, "sdes", sdes, nullptr);
        gst_structure_free (sdes);
        connectLinked (rtpbin, "on-ssrc-active", G_CALLBACK (onRtcpFromPeer), link);
        gst_object_unref (rtpbin);
    }

    connectLinked (webrtc, "notify::connection-state", G_CALLBACK (onConnectionState), link);
    connectLinked (webrtc, "notify::ice-gathering-state", G_CALLBACK (onGatheringState), link);
    connectLinked (webrtc, "request-aux-sender", G_CALLBACK (onRequestAuxSender), link);

    // Both inputs carry the same caps and segment: the funnel passes on the
    // first one's and need not repeat them each time it switches.
    g_object_set (funnel, "forward-sticky-events", FALSE, nullptr);
    livePad = gst_pad_new ("live", GST_PAD_SRC);

    if (livePad != nullptr)
        gst_object_ref_sink (livePad);

    auto* liveSink = gst_element_request_pad_simple (funnel, "sink_%u");
    const auto liveLinked = livePad != nullptr && liveSink != nullptr && gst_pad_link (livePad, liveSink) == GST_PAD_LINK_OK;

    if (liveSink != nullptr)
        gst_object_unref (liveSink);

    auto* sinkPad = gst_element_request_pad_simple (webrtc, "sink_%u");
    auto* srcPad = gst_element_get_static_pad (funnel, "src");
    const auto linked = liveLinked && gst_element_link (appsrc, funnel)
                        && sinkPad != nullptr && srcPad != nullptr && gst_pad_link (srcPad, sinkPad) == GST_PAD_LINK_OK;
    GstWebRTCRTPTransceiver* transceiver = nullptr;

    if (sinkPad != nullptr)
    {
        g_object_get (sinkPad, "transceiver", &transceiver, nullptr);
        gst_object_unref (sinkPad);
    }

    if (srcPad != nullptr)
        gst_object_unref (srcPad);

    // From here on the transceiver is released on every way out.
    ObjectGuard transceiverGuard { transceiver };

    if (! linked || transceiver == nullptr)
        throw std::runtime_error ("cannot link the track");

    g_object_set (transceiver,
                  "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                  "codec-preferences", caps,
                  nullptr);
    setIfPresent (G_OBJECT (transceiver), "do-nack", TRUE);

    if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error ("pipeline refused to start");

    startLiveStream (caps);
    transceiverGuard.object = nullptr;
    return transceiver;
}

void GstPeer::startLiveStream (GstCaps* caps)
{
    // What appsrc announces of its own before its first buffer: the stream,
    // its caps, and a segment in time from zero, so that a buffer's time is
    // its running time, as appsrc's do-timestamp makes it.
    if (! gst_pad_set_active (livePad, TRUE))
        throw std::runtime_error ("cannot start the live stream");

    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    gst_pad_push_event (livePad, gst_event_new_stream_start ("ovm-live"));
    gst_pad_push_event (livePad, gst_event_new_caps (caps));
    gst_pad_push_event (livePad, gst_event_new_segment (&segment));
}

void GstPeer::negotiate (const std::string& offer, int payloadType, const StopCheck& shouldStop)
{
    applyDescription (webrtc, GST_WEBRTC_SDP_TYPE_OFFER, offer, shouldStop);

    GstWebRTCSessionDescription* created = nullptr;

    {
        SignalCall call (webrtc, "create-answer", (GstStructure*) nullptr);

        if (call.wait (shouldStop) && call.reply() != nullptr)
            gst_structure_get (call.reply(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &created, nullptr);
    }

    if (created == nullptr)
        throw std::runtime_error ("no answer");

    DescriptionGuard createdGuard { created };
    auto* answerText = gst_sdp_message_as_text (created->sdp);
    const auto edited = SdpAnswer::edit (answerText, payloadType, ssrc, SdpAnswer::midFor (offer));
    g_free (answerText);

    applyDescription (webrtc, GST_WEBRTC_SDP_TYPE_ANSWER, edited, shouldStop);
}

void GstPeer::watch (GstWebRTCRTPTransceiver* transceiver)
{
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get (transceiver, "sender", &sender, nullptr);

    if (sender == nullptr)
        return;

    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get (sender, "transport", &dtls, nullptr);

    if (dtls != nullptr)
    {
        connectLinked (dtls, "notify::state", G_CALLBACK (onDtlsState), link);
        gst_object_unref (dtls);
    }

    gst_object_unref (sender);
}

//==============================================================================
void GstPeer::send (const uint8_t* opus, int size)
{
    if (livePad == nullptr || ! isOpen())
        return;

    if (clock == nullptr)
    {
        // The pipeline has chosen its clock by the time the phone is connected.
        clock = gst_element_get_clock (pipeline);
        baseTime = gst_element_get_base_time (pipeline);

        if (clock == nullptr)
            return;
    }

    const auto& packet = link->getPacketizer().packetize (opus, size);
    auto* buffer = gst_buffer_new_memdup (packet.data(), packet.size());

    // Its running time, as appsrc stamps a buffer.
    const auto now = gst_clock_get_time (clock);
    GST_BUFFER_PTS (buffer) = now > baseTime ? now - baseTime : 0;
    link->getTally().noteLive (link->getPacketizer().getTimestamp(), (size_t) size, steadyNs());

    // The first packet takes the long road, which opens the short one.
    if (livePackets++ > 0 && takeShortcut())
        shortcut.send (buffer);
    else
        gst_pad_push (livePad, buffer);
}

bool GstPeer::takeShortcut()
{
    if (shortcutTaken)
        return true;

    // Looking walks the whole pipeline: soon after the first packet, then
    // rarely, for a pipeline whose layout never offers the shortcut.
    if (livePackets > 20 && livePackets % 500 != 0)
        return false;

    if (! shortcut.find (pipeline))
        return false;

    // Without true sender reports the shortcut is not taken.
    gpointer share = nullptr;

    try
    {
        share = shareLink (link);
    }
    catch (...)
    {
        return false;
    }

    gst_pad_add_probe (shortcut.getRtcpInput(), GST_PAD_PROBE_TYPE_BUFFER, onRtcpToPhone, share, releaseLinkData);
    shortcutTaken = true;
    return true;
}

bool GstPeer::isOpen() const noexcept { return link != nullptr && link->isOpen(); }
bool GstPeer::isDead() const noexcept { return pipeline == nullptr || link == nullptr || link->isDead(); }
bool GstPeer::isPending() const noexcept { return ! isDead() && link->wasNeverCounted(); }
int64_t GstPeer::getAgeMs() const noexcept { return PeerLink::nowMs() - createdMs; }

bool GstPeer::isSilentFor (int64_t ms)
{
    if (! isOpen())
        return false;

    if (! transportLooked)
    {
        transportLooked = true;
        watchTransport();
    }

    if (transport.heardSinceLastCheck())
        link->heardFromPhone();

    return link->msSinceHeard() > ms;
}

void GstPeer::watchTransport()
{
    // The ICE agent behind the pipeline's one receiving element: with BUNDLE
    // and rtcp-mux, all that a phone sends arrives through it.
    auto* it = gst_bin_iterate_recurse (GST_BIN (pipeline));
    GValue item = G_VALUE_INIT;
    GObject* agent = nullptr;
    guint stream = 0;

    while (agent == nullptr && gst_iterator_next (it, &item) == GST_ITERATOR_OK)
    {
        auto* element = GST_ELEMENT (g_value_get_object (&item));
        auto* factory = gst_element_get_factory (element);

        if (factory != nullptr && std::strcmp (GST_OBJECT_NAME (factory), "nicesrc") == 0)
            g_object_get (element, "agent", &agent, "stream", &stream, nullptr);

        g_value_reset (&item);
    }

    g_value_unset (&item);
    gst_iterator_free (it);

    if (agent != nullptr)
    {
        transport.watch (agent, stream);
        g_object_unref (agent);
    }
}

void GstPeer::giveUp (bool failed)
{
    if (link == nullptr)
        return;

    link->setState (failed ? PeerLink::stateFailed : PeerLink::stateDisconnected);
    link->retire();
}

void GstPeer::shutDown (const std::vector<GstElement*>& pipelines)
{
    bool said = false;

    for (auto* p : pipelines)
        said = sayGoodbye (p) || said;

    // Give the goodbyes a moment to leave before the sockets close.
    if (said)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

    for (auto* p : pipelines)
    {
        gst_element_set_state (p, GST_STATE_NULL);
        gst_object_unref (p);
    }
}
