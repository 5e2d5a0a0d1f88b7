// The GStreamer callbacks of one peer. They run on GStreamer's threads against
// one PeerLink and must agree on its lifetime, so the share they hold and the
// handlers that use it stay in one file.

#include "webrtc/PeerSignals.h"
#include "webrtc/LibraryHandOver.h"
#include "webrtc/PeerLink.h"
#include "webrtc/SenderReport.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <vector>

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
        const auto sender = link.getTally().infoAt (PeerLink::steadyNs(), unixNs);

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
} // namespace

//==============================================================================
void PeerSignals::watchConnection (GstElement* webrtc, const std::shared_ptr<PeerLink>& link)
{
    if (auto* rtpbin = gst_bin_get_by_name (GST_BIN (webrtc), "rtpbin"))
    {
        connectLinked (rtpbin, "on-ssrc-active", G_CALLBACK (onRtcpFromPeer), link);
        gst_object_unref (rtpbin);
    }

    connectLinked (webrtc, "notify::connection-state", G_CALLBACK (onConnectionState), link);
    connectLinked (webrtc, "notify::ice-gathering-state", G_CALLBACK (onGatheringState), link);
    connectLinked (webrtc, "request-aux-sender", G_CALLBACK (onRequestAuxSender), link);
}

void PeerSignals::watchDtls (GstWebRTCRTPTransceiver* transceiver, const std::shared_ptr<PeerLink>& link)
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

bool PeerSignals::rewriteSenderReports (GstPad* rtcpInput, const std::shared_ptr<PeerLink>& link)
{
    gpointer share = nullptr;

    try
    {
        share = shareLink (link);
    }
    catch (...)
    {
        return false;
    }

    gst_pad_add_probe (rtcpInput, GST_PAD_PROBE_TYPE_BUFFER, onRtcpToPhone, share, releaseLinkData);
    return true;
}
