#include "webrtc/IceArrivalWatch.h"

#include <glib-object.h>

#include <dlfcn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>

namespace
{
using GetSockets = GPtrArray* (*) (gpointer agent, guint streamId, guint componentId);

/** libnice's call for a component's sockets. GStreamer loads libnice with its
    plug-in, out of our sight; its own library name finds it in the process. */
GetSockets findGetSockets()
{
    static const GetSockets function = []() -> GetSockets
    {
        void* library = dlopen ("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);

        if (library == nullptr)
            library = dlopen ("libnice.so.10", RTLD_NOW);

        if (library == nullptr)
            return nullptr;

        // The handle stays open: GStreamer keeps the library loaded anyway.
        return reinterpret_cast<GetSockets> (dlsym (library, "nice_agent_get_sockets"));
    }();

    return function;
}

// With rtcp-mux and BUNDLE, everything a phone sends arrives on component 1.
constexpr guint kRtpComponent = 1;
} // namespace

IceArrivalWatch::~IceArrivalWatch()
{
    for (auto& w : sockets)
        g_object_unref (w.socket);
}

bool IceArrivalWatch::watch (GObject* niceAgent, unsigned streamId)
{
    auto* getSockets = findGetSockets();

    if (niceAgent == nullptr || getSockets == nullptr || ! sockets.empty())
        return false;

    auto* array = getSockets (niceAgent, streamId, kRtpComponent);

    if (array == nullptr)
        return false;

    for (guint i = 0; i < array->len; ++i)
    {
        // Each a GSocket; its descriptor is read as a property, so no more of
        // GIO than GObject is needed.
        auto* socket = G_OBJECT (g_ptr_array_index (array, i));
        int fd = -1;

        if (socket != nullptr)
            g_object_get (socket, "fd", &fd, nullptr);

        if (fd >= 0)
            sockets.push_back ({ G_OBJECT (g_object_ref (socket)), fd });
    }

    g_ptr_array_unref (array);
    heardSinceLastCheck(); // arms the stamps; what it says predates the watch
    return ! sockets.empty();
}

bool IceArrivalWatch::heardSinceLastCheck() noexcept
{
    bool heard = false;

    for (auto& w : sockets)
    {
        timeval stamp {};

        // Fails (ENOENT) until a datagram has been read since stamps were armed.
        if (ioctl (w.fd, SIOCGSTAMP, &stamp) != 0)
            continue;

        const auto us = (int64_t) stamp.tv_sec * 1000000 + stamp.tv_usec;

        if (us != w.lastUs)
        {
            heard = true;
            w.lastUs = us;
        }
    }

    return heard;
}
