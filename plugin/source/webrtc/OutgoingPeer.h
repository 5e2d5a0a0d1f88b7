#pragma once

#include "core/Cancellation.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class GstPeer;
class PeerLink;

/** One ICE server, as a server's signalling names it. */
struct IceServerEntry
{
    std::string url;        // "stun:host:port", "turn:host:port?transport=udp|tcp", "turns:host:port"
    std::string username;   // empty for STUN
    std::string credential; // never printed or logged
};

enum class OutgoingState { idle, gathering, offered, connecting, connected, failed };

/** The one peer the plug-in offers to itself: a send-only Opus track to a
    server that takes it (an SFU's ingest) and carries it on to listeners we
    never see. It gets the LAN peers' packets on their road, but it is no
    listener: it has its own connected count, which neither mutes the
    computer's speakers nor counts against the LAN peers' caps.

    Such a server tells its publisher nothing when it stops, so the peer is
    taken for failed not only when ICE or DTLS fail or close, but also when no
    RTCP has come back for rtcpSilenceMs once connected, and when it has not
    connected within connectLimitMs of the answer. Every state is worked out
    from atomics when asked; nothing runs while nobody offers. */
class OutgoingPeer
{
public:
    /** Makes a GstPeer whose connection is counted in the given counter. */
    using PeerMaker = std::function<std::unique_ptr<GstPeer> (std::shared_ptr<std::atomic<int>> connectedCount)>;

    static constexpr int64_t rtcpSilenceMs = 5000;
    static constexpr int64_t connectLimitMs = 10000;

    explicit OutgoingPeer (PeerMaker makePeer);
    ~OutgoingPeer();

    /** Ends any peer before, builds a new one and returns its offer with its
        candidates; empty on failure (the reason in getFailure()) or when
        shouldStop says stop. */
    std::string open (const std::vector<IceServerEntry>& iceServers, const StopCheck& shouldStop);

    /** Gives the peer the server's answer; false when it is refused. */
    bool answer (const std::string& answerSdp, const StopCheck& shouldStop);

    OutgoingState getState() const noexcept;
    juce::String getFailure() const;
    uint64_t getPacketsSent() const noexcept { return packetsSent.load(); }

    /** Whether the server's answer kept RED. */
    bool isRedKept() const noexcept { return redKept.load(); }

    /** One Opus packet of 10 ms, on the streaming thread: sent at once if the
        connection is open. */
    void send (const uint8_t* opus, int size);

    /** Ends the peer; its pipeline goes to the teardown queue. Quick. */
    void close();

    OutgoingPeer (const OutgoingPeer&) = delete;
    OutgoingPeer& operator= (const OutgoingPeer&) = delete;

private:
    enum Reason : int
    {
        noReason, unavailable, offerFailed, answerRefused, neverConnected, connectionFailed,
        iceDisconnected, closedByServer, rtcpSilent
    };

    void fail (Reason why, const std::string& detail = {});
    void replacePeer (std::unique_ptr<GstPeer> next);

    const PeerMaker makePeer;
    const std::shared_ptr<std::atomic<int>> ownCount = std::make_shared<std::atomic<int>> (0);

    std::mutex sendMutex; // the streaming thread's send against replacing the peer
    std::unique_ptr<GstPeer> peer; // guarded by sendMutex
    std::atomic<bool> hasPeer { false }; // written under sendMutex: no lock per packet while idle

    std::shared_ptr<const PeerLink> link; // read and written with std::atomic_load/store
    mutable std::atomic<int> state { (int) OutgoingState::idle };
    mutable std::atomic<int> reason { noReason };
    std::atomic<int64_t> answeredMs { 0 };
    std::atomic<uint64_t> packetsSent { 0 };
    std::atomic<bool> redKept { false };

    mutable std::mutex detailMutex;
    std::string detail; // guarded by detailMutex: the refused answer's words
};
