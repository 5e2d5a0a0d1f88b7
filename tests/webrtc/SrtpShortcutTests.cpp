// The short road of live packets, against real GStreamer pipelines: it is taken
// only when the pipeline has exactly one SRTP encoder and the long road has
// already given that encoder's input its caps; anything else keeps the long road.

#include "webrtc/SrtpShortcut.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{
/** One transport's encoder, fed by an appsrc for RTP and one for RTCP; its key
    is set by hand (see Pipeline), in place of a DTLS handshake's. The sources
    are live, as a peer's are: until the pipeline plays they send nothing, not
    even their caps, so a test can look at the encoder before any stream has
    reached it. */
std::string transport (const std::string& n)
{
    return "appsrc name=rtp" + n + " is-live=true format=time caps=\"application/x-rtp,media=audio,clock-rate=48000,"
           "encoding-name=OPUS,payload=111,ssrc=(uint)42\" ! enc" + n + ".rtp_sink_0 "
           "appsrc name=rtcp" + n + " is-live=true format=time caps=application/x-rtcp ! enc" + n + ".rtcp_sink_0 "
           "srtpenc name=enc" + n + " "
           "enc" + n + ".rtp_src_0 ! fakesink async=false enc" + n + ".rtcp_src_0 ! fakesink async=false ";
}

/** An RTP packet of Opus under 111 from SSRC 42. */
GstBuffer* rtpPacket (uint16_t seq)
{
    guint8 p[32] = { 0x80, 111, (guint8) (seq >> 8), (guint8) seq, 0, 0, 0, 0, 0, 0, 0, 42 };
    return gst_buffer_new_memdup (p, sizeof (p));
}

struct Pipeline
{
    explicit Pipeline (const std::string& description, GstState initial = GST_STATE_PLAYING)
    {
        gst_init (nullptr, nullptr);
        GError* error = nullptr;
        element = gst_parse_launch (description.c_str(), &error);

        if (error != nullptr)
        {
            ADD_FAILURE() << error->message;
            g_error_free (error);
        }

        // A master key and salt of AES-128-ICM, the encoder's default cipher.
        guint8 keyAndSalt[30];
        for (guint8 i = 0; i < sizeof (keyAndSalt); ++i)
            keyAndSalt[i] = i;

        for (const auto* name : { "enc0", "enc1" })
            if (auto* enc = element != nullptr ? gst_bin_get_by_name (GST_BIN (element), name) : nullptr)
            {
                auto* key = gst_buffer_new_memdup (keyAndSalt, sizeof (keyAndSalt));
                g_object_set (enc, "key", key, nullptr);
                gst_buffer_unref (key);
                gst_object_unref (enc);
            }

        if (element != nullptr)
            EXPECT_NE (gst_element_set_state (element, initial), GST_STATE_CHANGE_FAILURE);
    }

    ~Pipeline()
    {
        if (element != nullptr)
        {
            gst_element_set_state (element, GST_STATE_NULL);
            gst_object_unref (element);
        }
    }

    /** Sends one packet down the long road of transport n. */
    void pushLongRoad (const std::string& n, uint16_t seq)
    {
        auto* src = gst_bin_get_by_name (GST_BIN (element), ("rtp" + n).c_str());
        ASSERT_NE (src, nullptr);
        GstFlowReturn ret = GST_FLOW_ERROR;
        g_signal_emit_by_name (src, "push-buffer", rtpPacket (seq), &ret); // the signal takes its own reference
        EXPECT_EQ (ret, GST_FLOW_OK);
        gst_object_unref (src);
    }

    /** True once the encoder input of transport n has caps (the long road has
        reached it); the streaming thread gets there on its own time. */
    bool waitForCaps (const std::string& n)
    {
        auto* enc = gst_bin_get_by_name (GST_BIN (element), ("enc" + n).c_str());
        auto* pad = gst_element_get_static_pad (enc, "rtp_sink_0");
        bool has = false;

        for (int i = 0; i < 1000 && ! (has = gst_pad_has_current_caps (pad)); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        gst_object_unref (pad);
        gst_object_unref (enc);
        return has;
    }

    GstElement* element = nullptr;
};
} // namespace

TEST (SrtpShortcut, TakenOnlyOnceTheOneEncodersInputHasCaps)
{
    Pipeline p (transport ("0"), GST_STATE_PAUSED);
    ASSERT_NE (p.element, nullptr);

    SrtpShortcut shortcut;
    EXPECT_FALSE (shortcut.send (rtpPacket (1))) << "nothing to send to before find()";

    // Nothing has come down the long road: the encoder has no stream yet, and
    // a packet sent straight to it would be refused.
    EXPECT_FALSE (shortcut.find (p.element));
    EXPECT_EQ (shortcut.getRtcpInput(), nullptr);

    EXPECT_NE (gst_element_set_state (p.element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    p.pushLongRoad ("0", 1);
    ASSERT_TRUE (p.waitForCaps ("0"));

    ASSERT_TRUE (shortcut.find (p.element));
    EXPECT_NE (shortcut.getRtcpInput(), nullptr);
    EXPECT_TRUE (shortcut.find (p.element)) << "found once, it stays found";
    EXPECT_TRUE (shortcut.send (rtpPacket (2))) << "the encoder takes a packet on the caller's thread";

    shortcut.release();
    EXPECT_EQ (shortcut.getRtcpInput(), nullptr);
    EXPECT_FALSE (shortcut.send (rtpPacket (3)));
}

TEST (SrtpShortcut, AnyOtherLayoutKeepsTheLongRoad)
{
    SrtpShortcut shortcut;
    EXPECT_FALSE (shortcut.find (nullptr));

    {
        Pipeline none ("appsrc ! fakesink async=false");
        ASSERT_NE (none.element, nullptr);
        EXPECT_FALSE (shortcut.find (none.element)) << "no encoder at all";
    }

    // Two transports (no BUNDLE): which encoder a packet belongs to is not
    // known, even when both have their caps.
    Pipeline two (transport ("0") + transport ("1"));
    ASSERT_NE (two.element, nullptr);
    two.pushLongRoad ("0", 1);
    two.pushLongRoad ("1", 1);
    ASSERT_TRUE (two.waitForCaps ("0"));
    ASSERT_TRUE (two.waitForCaps ("1"));
    EXPECT_FALSE (shortcut.find (two.element));
    EXPECT_EQ (shortcut.getRtcpInput(), nullptr);
}
