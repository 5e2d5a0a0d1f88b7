#pragma once

#include "core/AccessGeneration.h"
#include "core/Cancellation.h"
#include "webrtc/OutgoingPeer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/** Answers WebRTC offers with a send-only Opus track per phone and sends every
    Opus packet to every phone whose track is open.

    It keeps the registry of peers and their connected count, and runs one
    service thread that checks GStreamer's elements, warms the engine up, closes
    peers that died, went silent or never connected, and stops their pipelines. */
class WebRtcStreamer
{
public:
    /** What became of one offer. */
    struct Answer
    {
        enum Outcome { answered, unusableOffer, unavailable };

        Outcome outcome = unavailable;
        std::string sdp;    // the answer, when answered
        std::string peerId; // names the peer made for it, when answered
    };

    /** Whether an offer that carries redundant audio (RFC 2198) gets it. */
    enum Redundancy { plainOpus, redundancyIfOffered };

    /** Nothing of the engine runs until start() or the first offer. */
    WebRtcStreamer();
    ~WebRtcStreamer();

    /** Starts the service thread, which checks that GStreamer has every element
        a peer needs and then warms the engine up. Idempotent. Never throws: when
        no thread can be made now, offers are refused until one can. */
    void start() noexcept;

    /** False when GStreamer lacks an element a peer needs. Starts the engine and
        waits for its check. */
    bool isAvailable (const StopCheck& shouldStop = {});

    /** The answer, or an empty string when the offer cannot be answered: it is
        unusable, the engine is unavailable, too many peers are still
        connecting, or shouldStop (or close()) cut the negotiation short. */
    std::string handleOffer (const std::string& offer, const StopCheck& shouldStop = {});

    /** As handleOffer, and also says why an offer was refused: the offer itself
        (empty, unreadable, no Opus audio, or refused by the engine) or the engine
        (unavailable, busy, stopping). An answered peer gets an unguessable id:
        128 random bits in hex, all that is needed to close it. An offer whose
        key was checked (checkedAt) before the last revoking close() is refused
        as the busy engine's is. */
    Answer answerOffer (const std::string& offer, const StopCheck& shouldStop = {},
                        AccessGeneration checkedAt = uncheckedAccess, Redundancy redundancy = plainOpus);

    /** Closes the peer of that id at once: it is out of the count before this
        returns. False when there is no such peer, or no longer: closed before,
        or dropped by the engine once it had died. */
    bool closePeer (const std::string& peerId);

    bool hasPeer (const std::string& peerId);

    /** To every phone whose track is open, and to the outgoing peer. */
    void sendOpusPacket (const uint8_t* data, int size);

    /** Phones connected (the outgoing peer is none of them). */
    int getConnectedPeerCount() const noexcept;

    /** Whether anybody takes Opus packets now: a phone, or the outgoing peer
        once connected. The streaming thread encodes only then. */
    bool wantsOpus() const noexcept;

    /** Packets sent again because a phone reported them lost, and requests
        withheld because they came too often or beyond a phone's share; all
        peers of this engine together, since it was made. */
    struct Retransmissions
    {
        uint64_t resent = 0;
        uint64_t refused = 0;
    };

    Retransmissions getRetransmissions() const noexcept;

    /** Every peer, connected or not, and every offer being answered: each holds
        a pipeline with its threads and descriptors. Offers beyond maxPeers are
        refused. */
    int getPeerCount();
    static constexpr int maxPeers = 32;

    /** Pipelines of peers gone and not stopped yet. They hold their threads
        and sockets until then, so they count against maxPeers and fits. */
    int getTeardownBacklog() const noexcept;

    /** Asked as each offer is admitted, under the lock that counts it: whether
        one more peer fits beside the counted ones (offers being answered,
        peers, and pipelines awaiting teardown). The caller's budget, checked
        and counted in one step. Set before the first offer. */
    void setAdmissionRule (std::function<bool (int counted)> fits);

    /** True while the peer of that id is answered but not connected yet. */
    bool isPending (const std::string& peerId);

    /** Closes every peer, and every offer still being answered; with a
        generation, offers checked before it are refused from now on. */
    void close (AccessGeneration admitFrom = 0);

    //==============================================================================
    /** The one outgoing peer, offered by us to a server that takes the track
        (OutgoingPeer). Every call from one thread of the caller's, never the
        audio or the streaming thread, except the state and the count.

        Builds its pipeline and returns its complete offer (candidates
        gathered, within a few seconds): send-only Opus in stereo, RED as well,
        NACK. Empty on failure or when stop says stop. */
    std::string openOutgoing (const std::vector<IceServerEntry>& iceServers, const StopCheck& stop = {});

    /** Gives it the server's answer; RED is used only if the answer keeps it.
        False when the answer is refused (the reason in getOutgoingFailure()). */
    bool answerOutgoing (const std::string& answerSdp, const StopCheck& stop = {});

    /** Cheap, any thread. failed: ICE or DTLS failed or closed, or no RTCP
        from the server for 5 s once connected, or no connection within 10 s. */
    OutgoingState getOutgoingState() const noexcept;

    /** Why it failed, in a few words for a status line; empty otherwise. */
    juce::String getOutgoingFailure() const;

    uint64_t getOutgoingPacketsSent() const noexcept;

    /** Ends the outgoing peer; quick, its pipeline goes to the teardown queue. */
    void closeOutgoing();

    WebRtcStreamer (const WebRtcStreamer&) = delete;
    WebRtcStreamer& operator= (const WebRtcStreamer&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
