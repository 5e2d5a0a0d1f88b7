#pragma once

#include "PeerLink.h"
#include "SrtpShortcut.h"
#include "TransportActivity.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct _GstCaps GstCaps;
typedef struct _GstClock GstClock;
typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

/** One phone: a webrtcbin pipeline that sends a single Opus track, its
    negotiation and the signal handlers that watch its connection.

    The peer reports to its owner through two narrow channels only: a shared
    counter of connected peers, which it raises when its connection opens and
    lowers exactly once when it closes, and a disposer that takes the pipeline
    when the peer goes (stopping a pipeline waits for its threads, so that is
    never done on the caller's thread). */
class GstPeer
{
public:
    /** Asked often during every wait of the negotiation; true means give up. */
    using StopCheck = std::function<bool()>;
    using Counter = std::shared_ptr<std::atomic<int>>;
    using Disposer = std::function<void (GstElement*)>;
    using RetransmitCounts = std::shared_ptr<PeerLink::RetransmitCounts>;

    /** Thrown by answer() when the fault is the offer's: it has no Opus audio,
        cannot be read, or webrtcbin refuses it. */
    struct UnusableOffer : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    GstPeer (uint32_t ssrc, Counter connectedCount, RetransmitCounts retransmitCounts, Disposer disposer);
    ~GstPeer();

    /** Builds the pipeline for this offer and negotiates: the answer, with every
        host candidate unless waitForCandidates is false. Throws UnusableOffer
        for an offer nobody could answer, and another exception when this one
        cannot be answered now or shouldStop cuts the negotiation short. */
    std::string answer (const std::string& offer, const StopCheck& shouldStop, bool waitForCandidates = true);

    /** Sends one Opus packet of 10 ms, if the connection is open: packetised,
        protected and on the socket before this returns, on the caller's thread. */
    void send (const uint8_t* opus, int size);

    bool isOpen() const noexcept;
    bool isDead() const noexcept;

    /** Answered but never connected. */
    bool isPending() const noexcept;

    int64_t getAgeMs() const noexcept;

    /** The connection is open but nothing at all has come from the phone for
        this long: no RTCP, and not even the STUN requests by which a live ICE
        session keeps its consent. Lost RTCP alone, ordinary on Wi-Fi, does not
        make a listening phone silent. One thread at a time. */
    bool isSilentFor (int64_t ms);

    /** Ends the peer for good: out of the count, dead for every later report. */
    void giveUp (bool failed);

    /** Whether GStreamer has every element a peer is built from. */
    static bool elementsPresent();

    /** Says goodbye to every connected phone of these pipelines, then stops and
        releases them. Blocks while their threads end. */
    static void shutDown (const std::vector<GstElement*>& pipelines);

    GstPeer (const GstPeer&) = delete;
    GstPeer& operator= (const GstPeer&) = delete;

private:
    /** The pipeline, its elements and handlers, playing; returns the track's
        transceiver (a reference of the caller's). */
    GstWebRTCRTPTransceiver* build (int payloadType);
    void negotiate (const std::string& offer, int payloadType, const StopCheck& shouldStop);
    void watch (GstWebRTCRTPTransceiver* transceiver);
    void watchTransport();
    void startLiveStream (GstCaps* caps);
    bool takeShortcut();

    GstElement* pipeline = nullptr; // owned
    GstElement* webrtc = nullptr;   // borrowed from the pipeline
    GstElement* appsrc = nullptr;   // borrowed from the pipeline; carries resends only
    GstPad* livePad = nullptr;      // owned; the streaming thread pushes live packets through it
    GstClock* clock = nullptr;      // owned once the first live packet goes out
    uint64_t baseTime = 0;          // the pipeline's, read with the clock
    SrtpShortcut shortcut;          // live packets after the first
    bool shortcutTaken = false;     // with the sender reports' rewrite in place
    uint64_t livePackets = 0;
    const Counter connectedCount;
    const RetransmitCounts retransmitCounts;
    std::shared_ptr<PeerLink> link; // made once the offer's payload type is known
    TransportActivity transport;    // watched once the connection is open
    bool transportLooked = false;
    Disposer disposer;
    const uint32_t ssrc;
    const int64_t createdMs;
};
