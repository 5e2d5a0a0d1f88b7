#pragma once

#include <functional>
#include <memory>

typedef struct _GstCaps GstCaps;
typedef struct _GstElement GstElement;
typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;

/** What every part of a peer needs of GStreamer itself: the library started
    once, the check that every element a peer is built from is there, one walk
    through the elements inside a bin, and owners for the library's reference
    counted objects, so that a reference is released on every way out. */
class GstSupport
{
public:
    /** Starts GStreamer once per process; false when it cannot start. */
    static bool initialise();

    /** Whether GStreamer starts and has every element a peer is built from. */
    static bool elementsPresent();

    /** Whether this element was made by the factory of that name. */
    static bool isMadeBy (GstElement* element, const char* factoryName);

    /** Visits every element inside root, in bins inside bins too, until visit
        returns false. Nothing when root is not a bin. The elements are
        borrowed for the visit only. */
    static void forEachInside (GstElement* root, const std::function<bool (GstElement*)>& visit);

    struct UnrefObject { void operator() (void* gstObject) const noexcept; };
    struct UnrefGObject { void operator() (void* object) const noexcept; };
    struct UnrefCaps { void operator() (GstCaps* caps) const noexcept; };
    struct FreeDescription { void operator() (GstWebRTCSessionDescription* description) const noexcept; };

    /** A reference of ours to a GstObject (an element, pad, clock, transceiver). */
    template <typename T>
    using Owned = std::unique_ptr<T, UnrefObject>;

    /** A reference of ours to a plain GObject (an ICE agent). */
    template <typename T>
    using OwnedGObject = std::unique_ptr<T, UnrefGObject>;

    using OwnedCaps = std::unique_ptr<GstCaps, UnrefCaps>;
    using OwnedDescription = std::unique_ptr<GstWebRTCSessionDescription, FreeDescription>;

    GstSupport() = delete;
};
