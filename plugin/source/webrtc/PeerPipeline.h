#pragma once

#include "webrtc/GstSupport.h"

#include <cstdint>
#include <memory>

class PeerLink;

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

/** One peer's pipeline: appsrc (resends) and the live pad meet in a funnel in
    front of webrtcbin, which sends a single Opus track. Building it makes the
    elements, configures them (and every element webrtcbin adds later), links
    them, hands the link to the signal handlers and sets the pipeline playing.
    Each of the pipeline's streaming threads that carries our packets out is
    raised above ordinary threads while it runs. */
class PeerPipeline
{
public:
    PeerPipeline() = default;
    ~PeerPipeline();

    /** Builds and starts the pipeline; returns the track's transceiver. Throws
        std::runtime_error when an element is missing or will not link or
        start; what was made so far stays here, to be handed over. */
    GstSupport::Owned<GstWebRTCRTPTransceiver> build (const std::shared_ptr<PeerLink>& link, uint32_t ssrc,
                                                      int payloadType);

    GstElement* getPipeline() const noexcept { return pipeline; }
    GstElement* getWebrtc() const noexcept { return webrtc; }

    /** Where the live packets are pushed, on the streaming thread; null until
        built. */
    GstPad* getLivePad() const noexcept { return livePad.get(); }

    /** Unlinks and lets go of the live pad, and gives the pipeline away (null
        when none was made): stopping it waits for its threads, which is for
        its new owner to do elsewhere. Nothing may push any more. */
    GstElement* handOver() noexcept;

    /** Puts back to ordinary scheduling every streaming thread of a pipeline
        handed over that was raised, before it is stopped. */
    static void lowerSendingThreads (GstElement* stopping);

    PeerPipeline (const PeerPipeline&) = delete;
    PeerPipeline& operator= (const PeerPipeline&) = delete;

private:
    void startLiveStream (GstCaps* caps);

    GstElement* pipeline = nullptr;            // owned, until handed over
    GstElement* webrtc = nullptr;              // borrowed from the pipeline
    GstElement* appsrc = nullptr;              // borrowed from the pipeline; carries resends only
    GstSupport::Owned<GstPad> livePad;
};
