#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>

#include "core/Cancellation.h"
#include "webrtc/LibraryHandOver.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

/** Emits one of webrtcbin's promise-taking action signals (set-remote-
    description, create-answer, set-local-description) and waits for the
    reply. The promise's state outlives a late reply. */
class SignalCall
{
public:
    template <typename... Args>
    SignalCall (GstElement* element, const char* signal, Args... args)
        : shared (std::make_shared<Shared>())
    {
        auto* share = new std::shared_ptr<Shared> (shared);

        promise = gst_promise_new_with_change_func (
            [] (GstPromise*, gpointer data)
            {
                LibraryHandOver::take (data);

                {
                    auto& s = **static_cast<std::shared_ptr<Shared>*> (data);
                    std::lock_guard<std::mutex> l (s.m);
                    s.done = true;
                    s.cv.notify_all();
                }

                // The release may follow on another thread.
                LibraryHandOver::give (data);
            },
            share,
            [] (gpointer data)
            {
                LibraryHandOver::take (data);
                delete static_cast<std::shared_ptr<Shared>*> (data);
            });

        // The reply and the release come on webrtcbin's thread.
        LibraryHandOver::give (share);
        g_signal_emit_by_name (element, signal, args..., promise);
    }

    ~SignalCall();

    /** True when the reply came in time and is no error; throws Cancelled. */
    bool wait (const StopCheck& shouldStop, std::chrono::milliseconds limit = std::chrono::seconds (3));

    /** The reply came and says the call failed. */
    bool failed() const;

    /** The reply's structure, owned by the call. */
    const GstStructure* reply() const;

    SignalCall (const SignalCall&) = delete;
    SignalCall& operator= (const SignalCall&) = delete;

private:
    struct Shared
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };

    std::shared_ptr<Shared> shared;
    GstPromise* promise = nullptr;
};
