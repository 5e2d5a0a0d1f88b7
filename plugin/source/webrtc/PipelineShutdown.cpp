#include "webrtc/PipelineShutdown.h"
#include "webrtc/GstSupport.h"
#include "webrtc/PeerPipeline.h"

#include <gst/gst.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace
{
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

    GstSupport::forEachInside (pipeline, [&] (GstElement* element)
    {
        if (GstSupport::isMadeBy (element, "dtlsenc") && isConnected (element))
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

        return true;
    });

    return said;
}
} // namespace

void PipelineShutdown::stopAll (const std::vector<GstElement*>& pipelines)
{
    bool said = false;

    // Before anything else: no thread of theirs stays real-time while they stop.
    for (auto* p : pipelines)
        PeerPipeline::lowerSendingThreads (p);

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
