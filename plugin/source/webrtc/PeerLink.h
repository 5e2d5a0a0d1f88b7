#pragma once

#include "webrtc/RetransmitBudget.h"
#include "webrtc/RtpOpusPacketizer.h"
#include "webrtc/SenderTally.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _GstElement GstElement;

/** What the library's threads share with one peer, and the state machine of
    its place in the connected count: the connection's state as last reported,
    whether it is counted, when the phone was last heard, the gathering signal,
    and the packets kept for retransmission. Every signal handler holds a share,
    so it may outlive the peer. */
class PeerLink
{
public:
    // Mirrors the peer connection states: new, connecting, connected, disconnected, failed, closed.
    enum State : int { stateNew = 0, stateConnecting, stateConnected, stateDisconnected, stateFailed, stateClosed };

    /** Resends of the engine's peers together: answered, and withheld by a
        peer's budget. */
    struct RetransmitCounts
    {
        std::atomic<uint64_t> resent { 0 };
        std::atomic<uint64_t> refused { 0 };
    };

    PeerLink (std::shared_ptr<std::atomic<int>> connectedCount, std::shared_ptr<RetransmitCounts> retransmitCounts,
              uint32_t ssrc, int payloadType);
    ~PeerLink();

    /** Records a reported state; a dead connection stays dead, whatever the
        library reports later. */
    void setState (int newState) noexcept;

    /** The connection opened: counted once, unless it died first. */
    void open() noexcept;

    /** Out of the count for good; lowers the count only if it was counted. */
    void retire() noexcept;

    bool isOpen() const noexcept;
    bool isDead() const noexcept;
    int getState() const noexcept { return state.load(); }
    bool wasNeverCounted() const noexcept { return countState.load() == notCounted; }

    void heardFromPhone() noexcept;
    int64_t msSinceHeard() const noexcept;

    /** Candidate gathering is complete. */
    void gathered();
    std::mutex gatherMutex;
    std::condition_variable gatherCv;
    bool isGathered = false; // guarded by gatherMutex

    /** The element retransmissions are pushed into (a reference is taken). */
    void setSource (GstElement* appsrc);

    /** Sends the kept packet with this sequence number again, if it is kept and
        the peer's retransmission budget allows it now. */
    void retransmit (uint16_t sequence);

    RtpOpusPacketizer& getPacketizer() noexcept { return packetizer; }

    /** Every packet sent to the phone, for its sender reports. */
    SenderTally& getTally() noexcept { return tally; }

    static int64_t nowMs() noexcept;

    /** The steady clock in nanoseconds: the live packets' send times and the
        sender reports' reading of them. */
    static int64_t steadyNs() noexcept;

private:
    // The counted flag: never opened, in the count, or out of it for good.
    enum CountState : int { notCounted = 0, counted = 1, retired = 2 };

    const std::shared_ptr<std::atomic<int>> connectedCount;
    std::atomic<int> state { stateNew };
    std::atomic<int> countState { notCounted };
    std::atomic<int64_t> lastHeardMs { 0 };
    RtpOpusPacketizer packetizer;
    SenderTally tally;
    GstElement* source = nullptr; // own reference

    const std::shared_ptr<RetransmitCounts> retransmitCounts;
    std::mutex budgetMutex;
    RetransmitBudget budget; // guarded by budgetMutex
    std::vector<uint8_t> resendBuffer; // guarded by budgetMutex
};
