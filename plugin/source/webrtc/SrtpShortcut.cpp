#include "webrtc/SrtpShortcut.h"
#include "webrtc/GstSupport.h"

#include <gst/gst.h>

SrtpShortcut::~SrtpShortcut()
{
    release();
}

void SrtpShortcut::release() noexcept
{
    if (rtpSink != nullptr)
        gst_object_unref (rtpSink);

    if (rtcpSink != nullptr)
        gst_object_unref (rtcpSink);

    rtpSink = rtcpSink = nullptr;
}

bool SrtpShortcut::find (GstElement* pipeline)
{
    if (rtpSink != nullptr)
        return true;

    if (pipeline == nullptr)
        return false;

    // With BUNDLE and rtcp-mux a peer has one transport, so one encoder; any
    // other layout keeps the long road.
    GstElement* encoder = nullptr;
    int encoders = 0;

    GstSupport::forEachInside (pipeline, [&] (GstElement* element)
    {
        if (GstSupport::isMadeBy (element, "srtpenc") && ++encoders == 1)
            encoder = GST_ELEMENT (gst_object_ref (element));

        return encoders < 2; // a second one already rules the shortcut out
    });

    if (encoder == nullptr)
        return false;

    auto* rtp = encoders == 1 ? gst_element_get_static_pad (encoder, "rtp_sink_0") : nullptr;
    auto* rtcp = encoders == 1 ? gst_element_get_static_pad (encoder, "rtcp_sink_0") : nullptr;
    gst_object_unref (encoder);

    // Caps on the input mean the long road has reached the encoder: the
    // stream's events are there, and the transport lets packets through.
    if (rtp == nullptr || rtcp == nullptr || ! gst_pad_has_current_caps (rtp))
    {
        if (rtp != nullptr) gst_object_unref (rtp);
        if (rtcp != nullptr) gst_object_unref (rtcp);
        return false;
    }

    rtpSink = rtp;
    rtcpSink = rtcp;
    return true;
}

bool SrtpShortcut::send (GstBuffer* packet)
{
    if (rtpSink == nullptr)
    {
        gst_buffer_unref (packet);
        return false;
    }

    return gst_pad_chain (rtpSink, packet) == GST_FLOW_OK;
}
