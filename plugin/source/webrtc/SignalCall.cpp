#include "webrtc/SignalCall.h"

SignalCall::~SignalCall()
{
    gst_promise_unref (promise);
}

bool SignalCall::wait (const StopCheck& shouldStop, std::chrono::milliseconds limit)
{
    {
        std::unique_lock<std::mutex> l (shared->m);

        if (! waitInSlices (l, shared->cv, limit, shouldStop, [this] { return shared->done; }))
            return false;
    }

    if (gst_promise_wait (promise) != GST_PROMISE_RESULT_REPLIED)
        return false;

    const auto* r = gst_promise_get_reply (promise);
    return r == nullptr || ! gst_structure_has_field (r, "error");
}

bool SignalCall::failed() const
{
    {
        std::lock_guard<std::mutex> l (shared->m);

        if (! shared->done)
            return false;
    }

    if (gst_promise_wait (promise) != GST_PROMISE_RESULT_REPLIED)
        return false;

    const auto* r = gst_promise_get_reply (promise);
    return r != nullptr && gst_structure_has_field (r, "error");
}

const GstStructure* SignalCall::reply() const
{
    return gst_promise_get_reply (promise);
}
