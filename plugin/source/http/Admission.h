#pragma once

#include "AddressSlots.h"
#include "HttpRoutes.h"

#include <atomic>
#include <functional>

class Mp3Listeners;
class WebRtcStreamer;

/** Who gets in when the service is full, and what a refusal says.

    Caps the /stream audience and keeps it and every WebRTC peer inside the
    service's share of the process (ServiceBudget), so that a flood of
    listeners or offers leaves the DAW its descriptors and threads. Per remote
    address it bounds the HTTP workers and the pending offers (being answered,
    or answered and not connected yet), so that one peer's flood cannot keep a
    phone at another address out. Loopback is not bounded per address: it is
    the DAW's own machine and user, who can take the process down anyway, and
    tools on it (players, monitors, tests) may hold many connections at once.

    The route checks are guards around the routes' own handlers; the worker
    check is made by the accept loop before a worker is started. */
class Admission
{
public:
    static constexpr int maxListeners = 200;
    static constexpr int maxWorkersPerAddress = 16;
    static constexpr int maxPendingOffersPerAddress = 4;

    // What one WebRTC peer holds in the process, measured with the headless
    // host: descriptors (/proc/self/fd) and threads, each counted before and
    // after a phone connects, with some margin.
    static constexpr int peerDescriptors = 24;
    static constexpr int peerThreads = 16;

    /** workers: the HTTP workers running now (each holds its connection). */
    Admission (Mp3Listeners& listeners, WebRtcStreamer* webRtc, std::function<int()> workers);

    /** Puts the guards around the stream and offer routes already added. */
    void addGuardsTo (HttpRoutes& routes);

    /** A worker slot for a connection from this address; false when the
        address holds all of its own. Give it back as the worker ends. */
    bool takeWorkerSlot (const std::string& address);
    void giveBackWorkerSlot (const std::string& address);

    static bool isLoopback (const std::string& address) noexcept;

    /** What a connection refused a worker is told, before it is closed. */
    static juce::String workersBusyReply();

    /** What /stream answers over the cap or the budget. */
    static juce::String listenersFullReply();

    /** Descriptors the service holds now, as far as it can count them. */
    int serviceDescriptors() const;

    /** Whether one more WebRTC peer fits the descriptor and thread budgets. */
    bool roomForPeer() const;

    /** Whether one more /stream listener fits the cap and the budget. */
    bool roomForListener (int beingAdmitted) const;

private:
    HttpRoutes::Handler guardStream (HttpRoutes::Handler route);
    HttpRoutes::Handler guardOffer (HttpRoutes::Handler route, juce::String refusal);

    Mp3Listeners& listeners;
    WebRtcStreamer* webRtc;
    std::function<int()> workers;

    AddressSlots workerSlots { maxWorkersPerAddress };
    AddressSlots offerSlots;
    std::atomic<int> listenersBeingAdmitted { 0 };

    JUCE_DECLARE_NON_COPYABLE (Admission)
};
