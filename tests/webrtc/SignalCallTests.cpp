// A promise-taking action signal called and waited for, against an element of
// the test's own that answers when the test says so (webrtcbin's calls answer
// on their own time, or never while a peer is gone): the reply is read, an
// error reply fails, and no wait outlasts its limit or a stop.

#include "webrtc/SignalCall.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>

namespace
{
/** An element with one action signal, "call" (a GstPromise), that keeps the
    promise unanswered until the test replies to it. */
struct Callee
{
    GstElement parent;
    GstPromise* pending;
};

struct CalleeClass
{
    GstElementClass parentClass;
};

G_DEFINE_TYPE (Callee, callee, GST_TYPE_ELEMENT)

void calleeCall (Callee* self, GstPromise* promise)
{
    self->pending = gst_promise_ref (promise);
}

void callee_class_init (CalleeClass* c)
{
    g_signal_new_class_handler ("call", G_TYPE_FROM_CLASS (c), (GSignalFlags) (G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                                G_CALLBACK (calleeCall), nullptr, nullptr, nullptr, G_TYPE_NONE, 1, GST_TYPE_PROMISE);
}

void callee_init (Callee* self)
{
    self->pending = nullptr;
}

struct Element
{
    Element()
    {
        gst_init (nullptr, nullptr);
        callee = static_cast<Callee*> (g_object_new (callee_get_type(), nullptr));
        gst_object_ref_sink (callee);
    }

    ~Element()
    {
        if (callee->pending != nullptr) // never answered, as a call to a peer that went
        {
            gst_promise_expire (callee->pending);
            gst_promise_unref (callee->pending);
        }

        gst_object_unref (callee);
    }

    GstElement* get() { return GST_ELEMENT (callee); }

    /** Answers the pending call, as webrtcbin does from its own thread. */
    void reply (GstStructure* s)
    {
        ASSERT_NE (callee->pending, nullptr);
        gst_promise_reply (callee->pending, s);
        gst_promise_unref (callee->pending);
        callee->pending = nullptr;
    }

    Callee* callee = nullptr;
};

using Clock = std::chrono::steady_clock;
} // namespace

TEST (SignalCall, TheReplyIsReadAndAnErrorFails)
{
    Element e;
    {
        SignalCall call (e.get(), "call");
        EXPECT_FALSE (call.failed()) << "no reply yet";
        e.reply (gst_structure_new ("answer", "sdp", G_TYPE_STRING, "v=0", nullptr));
        EXPECT_TRUE (call.wait ({}));
        EXPECT_FALSE (call.failed());
        ASSERT_NE (call.reply(), nullptr);
        EXPECT_STREQ (gst_structure_get_string (call.reply(), "sdp"), "v=0");
    }
    {
        SignalCall call (e.get(), "call");
        auto* error = g_error_new_literal (g_quark_from_static_string ("test"), 1, "refused");
        e.reply (gst_structure_new ("answer", "error", G_TYPE_ERROR, error, nullptr));
        g_error_free (error);
        EXPECT_FALSE (call.wait ({}));
        EXPECT_TRUE (call.failed());
    }
}

TEST (SignalCall, NoReplyGivesUpAtTheLimit)
{
    Element e;
    SignalCall call (e.get(), "call");
    const auto t0 = Clock::now();
    EXPECT_FALSE (call.wait ([] { return false; }, std::chrono::milliseconds (200)));
    EXPECT_GE (Clock::now() - t0, std::chrono::milliseconds (200));
    EXPECT_FALSE (call.failed());
}

// Whoever stops the engine does not wait out a negotiation's time-out: the
// stop is seen within a slice. Were it not seen, the wait would run to its
// limit and return false instead of throwing.
TEST (SignalCall, AStopEndsTheWaitLongBeforeItsLimit)
{
    Element e;
    SignalCall call (e.get(), "call");
    const auto stopAt = Clock::now() + std::chrono::milliseconds (100);
    EXPECT_THROW (call.wait ([&] { return Clock::now() >= stopAt; }, std::chrono::seconds (20)), Cancelled);
    EXPECT_LT (Clock::now() - stopAt, std::chrono::seconds (15));
}

// The reply may come after the call gave up and is gone; its state outlives it.
TEST (SignalCall, ALateReplyAfterTheCallIsGoneIsHarmless)
{
    Element e;
    {
        SignalCall call (e.get(), "call");
        EXPECT_FALSE (call.wait ({}, std::chrono::milliseconds (10)));
    }
    e.reply (gst_structure_new_empty ("late"));
}
