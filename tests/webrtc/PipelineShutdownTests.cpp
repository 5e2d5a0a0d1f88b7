// The end of a connected phone's pipeline, against a real aiortc phone: by the
// time the teardown starts (the DTLS goodbye is its first step), the thread of
// the pipeline that was raised to real-time for sending is ordinary again. A
// task whose element is being stopped loops without waiting until the
// stopping thread gets the task's lock; at real-time priority that loop held
// a core of two busy ones for seconds, starving the DAW's audio with it.

#include "../support/AiortcPeer.h"
#include "../support/ProcessProbe.h"
#include "core/ThreadPriority.h"
#include "webrtc/GstPeer.h"
#include "webrtc/GstSupport.h"
#include "webrtc/PipelineShutdown.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace
{
#ifndef SCHED_RESET_ON_FORK
 #define SCHED_RESET_ON_FORK 0x40000000
#endif

/** The kernel id of this process's thread of that name (as the kernel keeps
    it: 15 characters), or 0. */
int threadNamed (std::string name)
{
    name = name.substr (0, 15);

    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::ifstream comm (entry.path() / "comm");
        std::string line;

        if (std::getline (comm, line) && line == name)
            return std::stoi (entry.path().filename().string());
    }

    return 0;
}

int policyOf (int threadId)
{
    const auto policy = sched_getscheduler (threadId);
    return policy < 0 ? policy : policy & ~SCHED_RESET_ON_FORK;
}

GstElement* dtlsEncoderOf (GstElement* pipeline)
{
    GstElement* found = nullptr;

    GstSupport::forEachInside (pipeline, [&] (GstElement* element)
    {
        if (GstSupport::isMadeBy (element, "dtlsenc"))
            found = GST_ELEMENT (gst_object_ref (element));

        return found == nullptr;
    });

    return found;
}

struct Goodbye
{
    int threadId = 0;
    std::atomic<int> policy { -2 }; // of threadId, as the goodbye passes
};

GstPadProbeReturn onGoodbye (GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto& goodbye = *static_cast<Goodbye*> (data);

    if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_EOS)
        goodbye.policy = policyOf (goodbye.threadId);

    return GST_PAD_PROBE_OK;
}
} // namespace

TEST (PipelineShutdown, NoThreadOfAConnectedPipelineIsRealTimeWhenItsTeardownStarts)
{
    if (! ThreadPriority::realtimeIsUnbounded())
        GTEST_SKIP() << "RLIMIT_RTTIME is set: no thread is raised here";

    GstElement* handed = nullptr;
    auto peer = std::make_unique<GstPeer> (42, std::make_shared<std::atomic<int>> (0),
                                           std::make_shared<PeerLink::RetransmitCounts>(),
                                           [&handed] (GstElement* p) { handed = p; });
    AiortcPeer phone;
    const auto answer = peer->answer (phone.offer(), {});
    ASSERT_FALSE (answer.empty());
    ASSERT_TRUE (phone.answer (answer));
    ASSERT_TRUE (process_probe::eventually ([&] { return peer->isOpen(); }, kPeerConnectMs));

    // The pipeline as the service thread gets it: the peer is gone, the pipeline
    // still playing, its DTLS session open.
    peer.reset();
    ASSERT_NE (handed, nullptr);

    auto* encoder = dtlsEncoderOf (handed);
    ASSERT_NE (encoder, nullptr);
    Goodbye goodbye;
    goodbye.threadId = threadNamed (std::string (GST_OBJECT_NAME (encoder)) + ":src");
    ASSERT_GT (goodbye.threadId, 0) << "no thread of " << GST_OBJECT_NAME (encoder);

    if (policyOf (goodbye.threadId) != SCHED_RR)
    {
        gst_object_unref (encoder);
        PipelineShutdown::stopAll ({ handed });
        GTEST_SKIP() << "this system refuses real-time scheduling";
    }

    auto* sink = gst_element_get_static_pad (encoder, "sink");
    ASSERT_NE (sink, nullptr);
    gst_pad_add_probe (sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onGoodbye, &goodbye, nullptr);
    gst_object_unref (sink);
    gst_object_unref (encoder);

    PipelineShutdown::stopAll ({ handed });

    ASSERT_NE (goodbye.policy.load(), -2) << "the teardown said no goodbye to the connected phone";
    EXPECT_EQ (goodbye.policy.load(), SCHED_OTHER) << "the DTLS encoder's thread was still real-time (policy "
                                                   << goodbye.policy.load() << ") as its pipeline began to stop";
}
