#pragma once

#include "core/Cancellation.h"
#include "webrtc/DelayedCopies.h"
#include "webrtc/GstSupport.h"
#include "webrtc/IceArrivalWatch.h"
#include "webrtc/PeerLink.h"
#include "webrtc/PeerNegotiation.h"
#include "webrtc/PeerPipeline.h"
#include "webrtc/RedEncoder.h"
#include "webrtc/SrtpShortcut.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GstClock GstClock;
typedef struct _GstElement GstElement;

struct IceServerEntry;

/** One phone: its pipeline (PeerPipeline), the negotiation of its answer
    (PeerNegotiation), the live send with its short road (SrtpShortcut), and
    the watch on what the phone sends (IceArrivalWatch). GStreamer's threads
    reach it only through the PeerLink its signal handlers share (PeerSignals).

    The peer reports to its owner through two narrow channels only: a shared
    counter of connected peers, which it raises when its connection opens and
    lowers exactly once when it closes, and a disposer that takes the pipeline
    when the peer goes (stopping a pipeline waits for its threads, so that is
    never done on the caller's thread). */
class GstPeer
{
public:
    using Counter = std::shared_ptr<std::atomic<int>>;
    using Disposer = std::function<void (GstElement*)>;
    using RetransmitCounts = std::shared_ptr<PeerLink::RetransmitCounts>;

    /** Thrown by answer() when the fault is the offer's: it has no Opus audio,
        cannot be read, or webrtcbin refuses it. */
    using UnusableOffer = PeerNegotiation::UnusableOffer;

    GstPeer (uint32_t ssrc, Counter connectedCount, RetransmitCounts retransmitCounts, Disposer disposer);
    ~GstPeer();

    /** Builds the pipeline for this offer and negotiates: the answer, with every
        host candidate unless waitForCandidates is false. Throws UnusableOffer
        for an offer nobody could answer, and another exception when this one
        cannot be answered now or shouldStop cuts the negotiation short. */
    std::string answer (const std::string& offer, const StopCheck& shouldStop, bool waitForCandidates = true);

    /** Before answer(): an offer that carries redundant audio over Opus gets
        it (RedEncoder), every live packet carrying the ones before it. */
    void acceptRedundancy() noexcept { redundancyAccepted = true; }

    /** Whether the answer gave this peer redundant audio. */
    bool sendsRedundancy() const noexcept { return redSending.load(); }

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

    /** Ends the peer for good as a connection that went away (silent, hung up,
        closed): out of the count, dead for every later report. */
    void endAsDisconnected();

    /** Ends the peer for good as a connection that never came up. */
    void endAsFailed();

    /** The other way round, for a server that takes our track: builds the
        pipeline, gathers through these ICE servers and returns the offer with
        its candidates. Throws as answer() does for a peer that cannot offer
        now; every candidate gathered within a few seconds is in. */
    std::string offer (const std::vector<IceServerEntry>& iceServers, const StopCheck& shouldStop);

    /** Takes the server's answer to offer(); true when it kept RED, and then
        every live packet and resend is redundant audio under red's payload
        type, as a phone's that asked for it. Throws
        OutgoingNegotiation::RefusedAnswer for an answer it cannot take. */
    bool takeAnswer (const std::string& answerSdp, const StopCheck& shouldStop);

    /** What the library's threads report of this peer; null before
        answer() or offer(). */
    std::shared_ptr<const PeerLink> getLink() const noexcept { return link; }

    GstPeer (const GstPeer&) = delete;
    GstPeer& operator= (const GstPeer&) = delete;

private:
    void watchArrivals();
    bool takeShortcut();
    void sendCopy (const std::vector<uint8_t>& packet, uint64_t pts);

    PeerPipeline pipeline;
    GstSupport::Owned<GstClock> clock; // once the first live packet goes out
    uint64_t baseTime = 0;             // the pipeline's, read with the clock
    SrtpShortcut shortcut;             // live packets after the first
    bool shortcutTaken = false;        // with the sender reports' rewrite in place
    uint64_t livePackets = 0;
    DelayedCopies copies;           // for a phone without redundant audio
    std::atomic<bool> copiesWanted { false }; // set by the answer, read by the live send
    bool redundancyAccepted = false;
    std::unique_ptr<RedEncoder> red; // made with the offer or the answer, before any send
    std::atomic<bool> redSending { false }; // set by the answer, read by the live send
    const Counter connectedCount;
    const RetransmitCounts retransmitCounts;
    std::shared_ptr<PeerLink> link; // made once the offer's payload type is known
    IceArrivalWatch arrivals;       // watched once the connection is open
    bool arrivalsLooked = false;
    Disposer disposer;
    const uint32_t ssrc;
    const int64_t createdMs;
};
