#include "webrtc/PeerPipeline.h"
#include "webrtc/PeerLink.h"
#include "webrtc/PeerSignals.h"
#include "webrtc/RtpOpusPacketizer.h"
#include "webrtc/SdpAnswer.h"
#include "core/ThreadPriority.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <unistd.h>
#include <stdexcept>
#include <string>

namespace
{
/** Whether a streaming thread of this element carries our packets out: our
    appsrc's, and those inside webrtcbin's transport send bin (the DTLS
    encoder's). Whatever handles what a peer sends (the transport receive bin:
    nicesrc and the queue after it) is not, nor is anything not recognised. */
bool carriesOutgoingPackets (GstElement* owner)
{
    if (owner == nullptr)
        return false;

    if (GstSupport::isMadeBy (owner, "appsrc"))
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

/** Where an element keeps the id of its streaming thread that was raised. */
GQuark raisedThreadQuark()
{
    static const GQuark quark = g_quark_from_static_string ("vorna-raised-thread");
    return quark;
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
        {
            // Which thread it is stays with the element, so that the
            // pipeline's teardown can lower it first (lowerSendingThreads).
            if (ThreadPriority::raiseCurrentThread())
                g_object_set_qdata (G_OBJECT (owner), raisedThreadQuark(), GINT_TO_POINTER ((gint) ::gettid()));
        }
        else if (type == GST_STREAM_STATUS_TYPE_LEAVE)
        {
            ThreadPriority::lowerCurrentThread();

            if (owner != nullptr)
                g_object_set_qdata (G_OBJECT (owner), raisedThreadQuark(), nullptr);
        }
    }

    // A dropped message is ours to release.
    gst_message_unref (message);
    return GST_BUS_DROP;
}

void keepPassingThrough (GObject* encoder, GParamSpec*, gpointer)
{
    gboolean allow = FALSE;
    g_object_get (encoder, "allow-no-red-blocks", &allow, nullptr);

    if (allow)
        g_object_set (encoder, "allow-no-red-blocks", FALSE, nullptr);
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
    else if (name == "rtpredenc")
    {
        // A peer that asked for red gets our packets red already (RedEncoder).
        // webrtcbin's own encoder, set up for red once the answer has it,
        // would wrap what takes the long road (the first packet, and every
        // resend) in red once more, which no receiver plays: with no blocks of
        // its own to add, it must pass packets on as they are, whenever
        // webrtcbin sets it up again.
        g_object_set (element, "allow-no-red-blocks", FALSE, nullptr);
        g_signal_connect (element, "notify::allow-no-red-blocks", G_CALLBACK (keepPassingThrough), nullptr);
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
    try
    {
        configureElement (element);
        GstSupport::forEachInside (element, [] (GstElement* child)
        {
            configureElement (child);
            return true;
        });
    }
    catch (...) {} // an element left with its defaults still works
}

void setIfPresent (GObject* object, const char* property, gboolean value)
{
    if (object != nullptr && g_object_class_find_property (G_OBJECT_GET_CLASS (object), property) != nullptr)
        g_object_set (object, property, value, nullptr);
}
} // namespace

//==============================================================================
void PeerPipeline::lowerSendingThreads (GstElement* stopping)
{
    // A pad's task whose element is being deactivated loops without waiting
    // until the thread that stops it gets the task's lock, which the loop
    // takes and lets go of all the time. At real-time priority that loop
    // keeps its core from every ordinary thread of the machine, the stopping
    // thread included, for as long as it goes on: on two busy cores seconds,
    // the DAW's audio starved meanwhile. Ordinary, it is over in a moment.
    GstSupport::forEachInside (stopping, [] (GstElement* element)
    {
        if (const auto id = GPOINTER_TO_INT (g_object_steal_qdata (G_OBJECT (element), raisedThreadQuark())); id > 0)
            ThreadPriority::lowerThread (id);

        return true;
    });
}

PeerPipeline::~PeerPipeline()
{
    // Only when nobody took the pipeline: stopping it here waits for its threads.
    if (auto* p = handOver())
    {
        gst_element_set_state (p, GST_STATE_NULL);
        gst_object_unref (p);
    }
}

GstElement* PeerPipeline::handOver() noexcept
{
    if (livePad != nullptr)
    {
        // The pipeline may be stopped later, on another thread, without this pad.
        if (auto* peer = gst_pad_get_peer (livePad.get()))
        {
            gst_pad_unlink (livePad.get(), peer);
            gst_object_unref (peer);
        }

        livePad.reset();
    }

    auto* p = pipeline;
    pipeline = webrtc = appsrc = nullptr;
    return p;
}

GstSupport::Owned<GstWebRTCRTPTransceiver> PeerPipeline::build (const std::shared_ptr<PeerLink>& link, uint32_t ssrc,
                                                                int payloadType)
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

    {
        const GstSupport::Owned<GstBus> bus { gst_element_get_bus (pipeline) };
        gst_bus_set_sync_handler (bus.get(), dropBusMessage, nullptr, nullptr);
    }

    g_signal_connect (pipeline, "deep-element-added", G_CALLBACK (onDeepElementAdded), nullptr);

    const GstSupport::OwnedCaps caps { gst_caps_new_simple ("application/x-rtp",
                                                            "media", G_TYPE_STRING, "audio",
                                                            "encoding-name", G_TYPE_STRING, "OPUS",
                                                            "clock-rate", G_TYPE_INT, 48000,
                                                            "payload", G_TYPE_INT, payloadType,
                                                            "ssrc", G_TYPE_UINT, ssrc,
                                                            nullptr) };

    g_object_set (appsrc,
                  "caps", caps.get(),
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
        const GstSupport::OwnedGObject<GObject> iceRef { ice };
        setIfPresent (ice, "ice-tcp", FALSE);
    }

    if (const GstSupport::Owned<GstElement> rtpbin { gst_bin_get_by_name (GST_BIN (webrtc), "rtpbin") })
    {
        auto* sdes = gst_structure_new ("application/x-rtp-source-sdes", "cname", G_TYPE_STRING, SdpAnswer::cname, nullptr);
        g_object_set (rtpbin.get(), "sdes", sdes, nullptr);
        gst_structure_free (sdes);
    }

    PeerSignals::watchConnection (webrtc, link);

    // Both inputs carry the same caps and segment: the funnel passes on the
    // first one's and need not repeat them each time it switches.
    g_object_set (funnel, "forward-sticky-events", FALSE, nullptr);
    livePad.reset (gst_pad_new ("live", GST_PAD_SRC));

    if (livePad != nullptr)
        gst_object_ref_sink (livePad.get());

    bool linked = false;

    {
        const GstSupport::Owned<GstPad> liveSink { gst_element_request_pad_simple (funnel, "sink_%u") };
        linked = livePad != nullptr && liveSink != nullptr && gst_pad_link (livePad.get(), liveSink.get()) == GST_PAD_LINK_OK;
    }

    GstWebRTCRTPTransceiver* transceiver = nullptr;

    {
        const GstSupport::Owned<GstPad> sinkPad { gst_element_request_pad_simple (webrtc, "sink_%u") };
        const GstSupport::Owned<GstPad> srcPad { gst_element_get_static_pad (funnel, "src") };
        linked = linked && gst_element_link (appsrc, funnel)
                 && sinkPad != nullptr && srcPad != nullptr && gst_pad_link (srcPad.get(), sinkPad.get()) == GST_PAD_LINK_OK;

        if (sinkPad != nullptr)
            g_object_get (sinkPad.get(), "transceiver", &transceiver, nullptr);
    }

    // From here on the transceiver is released on every way out.
    GstSupport::Owned<GstWebRTCRTPTransceiver> owned { transceiver };

    if (! linked || owned == nullptr)
        throw std::runtime_error ("cannot link the track");

    g_object_set (transceiver,
                  "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                  "codec-preferences", caps.get(),
                  nullptr);
    setIfPresent (G_OBJECT (transceiver), "do-nack", TRUE);

    if (gst_element_set_state (pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error ("pipeline refused to start");

    startLiveStream (caps.get());
    return owned;
}

void PeerPipeline::startLiveStream (GstCaps* caps)
{
    // What appsrc announces of its own before its first buffer: the stream,
    // its caps, and a segment in time from zero, so that a buffer's time is
    // its running time, as appsrc's do-timestamp makes it.
    if (! gst_pad_set_active (livePad.get(), TRUE))
        throw std::runtime_error ("cannot start the live stream");

    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    gst_pad_push_event (livePad.get(), gst_event_new_stream_start ("ovm-live"));
    gst_pad_push_event (livePad.get(), gst_event_new_caps (caps));
    gst_pad_push_event (livePad.get(), gst_event_new_segment (&segment));
}
