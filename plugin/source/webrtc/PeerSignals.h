#pragma once

#include <memory>

class PeerLink;

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

/** The handlers GStreamer calls on its own threads for one peer: the
    connection, DTLS and gathering states, RTCP from the phone, the phone's
    NACKs (answered from the link's kept packets) and the sender reports'
    rewrite on their way to the phone.

    Each handler holds its own share of the PeerLink, released when the library
    drops the handler, so a handler may outlive the peer. The library carries
    each share to its threads and back (LibraryHandOver). */
class PeerSignals
{
public:
    /** webrtcbin's connection and gathering states, its request for an
        auxiliary sender (where NACKs are answered), and RTCP arriving at its
        RTP session. */
    static void watchConnection (GstElement* webrtc, const std::shared_ptr<PeerLink>& link);

    /** The DTLS transport of the track's sender: a phone that hangs up closes
        its DTLS session while ICE stays connected. */
    static void watchDtls (GstWebRTCRTPTransceiver* transceiver, const std::shared_ptr<PeerLink>& link);

    /** Makes every sender report that passes this pad (the SRTP encoder's RTCP
        input) say what was really sent, from the link's tally. False when no
        share of the link can be made now; the reports then go unchanged. */
    static bool rewriteSenderReports (GstPad* rtcpInput, const std::shared_ptr<PeerLink>& link);

    PeerSignals() = delete;
};
