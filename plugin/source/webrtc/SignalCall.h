#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>

#include "LibraryHandOver.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

/** Asked often during every wait of a negotiation; true means give up. */
using StopCheck = std::function<bool()>;

/** Thrown when a wait gives up because it was told to stop. */
struct Cancelled : std::runtime_error
{
    Cancelled() : std::runtime_error ("stopped") {}
};

/** Waits on cv in short slices until ready() holds (true), the limit passes
    (false) or shouldStop says so (throws Cancelled). A stop request is seen
    within one slice, so nobody stopping the engine waits out a time-out. */
template <typename Ready>
bool waitInSlices (std::unique_lock<std::mutex>& l, std::condition_variable& cv, std::chrono::milliseconds limit,
                   const StopCheck& shouldStop, Ready ready)
{
    constexpr auto slice = std::chrono::milliseconds (25);
    const auto end = std::chrono::steady_clock::now() + limit;

    for (;;)
    {
        if (ready())
            return true;

        if (shouldStop && shouldStop())
            throw Cancelled();

        const auto now = std::chrono::steady_clock::now();

        if (now >= end)
            return false;

        cv.wait_for (l, std::min<std::chrono::steady_clock::duration> (slice, end - now));
    }
}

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
