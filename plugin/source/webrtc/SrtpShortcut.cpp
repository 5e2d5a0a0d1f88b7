#include "SrtpShortcut.h"

#include <gst/gst.h>

#include <cstring>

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
    auto* it = gst_bin_iterate_recurse (GST_BIN (pipeline));
    GValue item = G_VALUE_INIT;

    while (gst_iterator_next (it, &item) == GST_ITERATOR_OK)
    {
        auto* element = GST_ELEMENT (g_value_get_object (&item));
        auto* factory = gst_element_get_factory (element);

        if (factory != nullptr && std::strcmp (GST_OBJECT_NAME (factory), "srtpenc") == 0 && ++encoders == 1)
            encoder = GST_ELEMENT (gst_object_ref (element));

        g_value_reset (&item);
    }

    g_value_unset (&item);
    gst_iterator_free (it);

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
