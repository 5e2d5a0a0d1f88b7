#pragma once

typedef struct _GstBuffer GstBuffer;
typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

/** The short road of a peer's live packets: straight into the SRTP encoder of
    its pipeline's one transport, on the caller's thread.

    On the long road a packet passes about sixteen pads, the RTP session and
    the retransmission sender, each push taking references and locks, before
    the encoder protects it; that was about a third of what a further phone
    cost. From the encoder on, both roads are the same: webrtcbin's SRTP
    session, its funnel and its ICE socket, so keys, rollover counts and the
    selected pair stay webrtcbin's. Resends keep the long road. What the RTP
    session no longer sees, it cannot report: the peer rewrites its sender
    reports (SenderReport) on the encoder's RTCP input. */
class SrtpShortcut
{
public:
    SrtpShortcut() = default;
    ~SrtpShortcut();

    /** Looks for the encoder once the long road has carried a packet through
        it (which gives its input the stream's caps and segment). True once the
        shortcut can be taken; false while the pipeline has no such encoder, or
        more than one, or its input has no caps yet. */
    bool find (GstElement* pipeline);

    /** Protects and sends one RTP packet; takes the buffer. False when the
        encoder refused it (the packet is then lost, as on the air). */
    bool send (GstBuffer* packet);

    /** The encoder's RTCP input, where sender reports pass before they are
        protected; borrowed, null until find() succeeded. */
    GstPad* getRtcpInput() const noexcept { return rtcpSink; }

    /** Lets go of the encoder's pads, before the pipeline is handed away. */
    void release() noexcept;

    SrtpShortcut (const SrtpShortcut&) = delete;
    SrtpShortcut& operator= (const SrtpShortcut&) = delete;

private:
    GstPad* rtpSink = nullptr;  // own reference
    GstPad* rtcpSink = nullptr; // own reference
};
