#pragma once

#if defined(__SANITIZE_THREAD__)
 #include <sanitizer/tsan_interface.h>
 #define VORNA_ANNOUNCE_HAND_OVERS 1
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer)
  #include <sanitizer/tsan_interface.h>
  #define VORNA_ANNOUNCE_HAND_OVERS 1
 #endif
#endif

/** Data of ours that GLib carries to its own threads (a signal handler's or a
    promise's user data) and back to whichever thread releases it. GLib orders
    those threads with its own futex-based locks and atomic reference counts,
    which a thread sanitizer cannot see because GLib is not built with it: to
    the sanitizer the handler's first read of what we made, and the release
    after the handler's last read, look unordered. Around each such hand-over
    we tell the sanitizer what GLib guarantees; in any other build these calls
    are empty and cost nothing.

    give() goes after the last access on the handing side, take() before the
    first access on the receiving side, both on the address handed over. */
struct LibraryHandOver
{
    static void give ([[maybe_unused]] const void* data) noexcept
    {
       #ifdef VORNA_ANNOUNCE_HAND_OVERS
        __tsan_release (const_cast<void*> (data));
       #endif
    }

    static void take ([[maybe_unused]] const void* data) noexcept
    {
       #ifdef VORNA_ANNOUNCE_HAND_OVERS
        __tsan_acquire (const_cast<void*> (data));
       #endif
    }
};
