#include "webrtc/GstSupport.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstring>
#include <mutex>

namespace
{
// Every element a peer is built from, webrtcbin's own children included: with
// one missing, no offer can ever be answered.
const char* const kRequiredElements[] = { "appsrc", "webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec",
                                          "srtpenc", "srtpdec", "rtpbin" };

struct FreeIterator
{
    void operator() (GstIterator* it) const noexcept { gst_iterator_free (it); }
};

/** The iterator's current item, unset on every way out. */
struct Item
{
    GValue value = G_VALUE_INIT;
    ~Item() { g_value_unset (&value); }
};
} // namespace

bool GstSupport::initialise()
{
    static std::once_flag once;
    static bool initialised = false;
    std::call_once (once, [] { initialised = gst_init_check (nullptr, nullptr, nullptr); });
    return initialised;
}

bool GstSupport::elementsPresent()
{
    if (! initialise())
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

bool GstSupport::isMadeBy (GstElement* element, const char* factoryName)
{
    auto* factory = element != nullptr ? gst_element_get_factory (element) : nullptr;
    return factory != nullptr && std::strcmp (GST_OBJECT_NAME (factory), factoryName) == 0;
}

void GstSupport::forEachInside (GstElement* root, const std::function<bool (GstElement*)>& visit)
{
    if (root == nullptr || ! GST_IS_BIN (root))
        return;

    const std::unique_ptr<GstIterator, FreeIterator> it { gst_bin_iterate_recurse (GST_BIN (root)) };
    Item item;

    while (gst_iterator_next (it.get(), &item.value) == GST_ITERATOR_OK)
    {
        const bool goOn = visit (GST_ELEMENT (g_value_get_object (&item.value)));
        g_value_reset (&item.value);

        if (! goOn)
            return;
    }
}

void GstSupport::UnrefObject::operator() (void* gstObject) const noexcept { gst_object_unref (gstObject); }
void GstSupport::UnrefGObject::operator() (void* object) const noexcept { g_object_unref (object); }
void GstSupport::UnrefCaps::operator() (GstCaps* caps) const noexcept { gst_caps_unref (caps); }

void GstSupport::FreeDescription::operator() (GstWebRTCSessionDescription* description) const noexcept
{
    gst_webrtc_session_description_free (description);
}
