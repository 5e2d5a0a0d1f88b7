#pragma once

#include "http/guards/AddressShares.h"
#include "http/guards/AddressSlots.h"
#include "http/guards/FloodGate.h"
#include "http/guards/OfferRate.h"
#include "http/guards/ServiceBudget.h"
#include "http/routes/HttpRoutes.h"

#include <atomic>
#include <functional>

class Listeners;
class WebRtcStreamer;

/** Who gets in when the service is full, and what a refusal says.

    Caps the /stream audience and keeps it and every WebRTC peer inside the
    service's share of the process (ServiceBudget), so that a flood of
    listeners or offers leaves the DAW its descriptors and threads. Per remote
    address it bounds the connections the server holds (being read, served or
    closed) and the pending offers (being answered, or answered and not
    connected yet), so that one peer's flood cannot keep a phone at another
    address out. Loopback is not bounded per address: it is
    the DAW's own machine and user, who can take the process down anyway, and
    tools on it (players, monitors, tests) may hold many connections at once.

    The route checks are guards around the routes' own handlers; the
    connection check is made by the server's event loop as it accepts. */
class Admission
{
public:
    static constexpr int maxListeners = 200;
    static constexpr int maxWorkersPerAddress = 16;
    static constexpr int maxPendingOffersPerAddress = 4;

    // Each remote address's share of the caps: a quarter of the listeners
    // (both lanes together) and of the WebRTC peers. On a LAN every phone has
    // its own address, so this only binds a flood from one, or a household
    // behind one router's NAT, which still gets a quarter; no three addresses
    // can keep a fourth out.
    static constexpr int maxListenersPerAddress = maxListeners / 4;
    static constexpr int maxPeersPerAddress = 8;

    // What one WebRTC peer may hold in the process. A connected phone measured
    // 4-8 descriptors and 7-10 threads in the headless host (/proc/PID/fd and
    // Threads before and after it connects), on a machine with one network
    // interface; ICE opens sockets per interface, and a pipeline being built
    // briefly holds the pipes of its main contexts too, hence the margin.
    static constexpr int peerDescriptors = 24;
    static constexpr int peerThreads = 16;

    // Pipelines of hung-up peers waiting to be stopped. Stopping one takes the
    // service thread tens of milliseconds; past this many, it is not keeping
    // up, and new offers are refused until it has caught up rather than queued
    // behind it (each queued one still holds its threads and sockets).
    static constexpr int maxAwaitingTeardown = 16;

    /** workers: the connections the server holds now (each a descriptor).
        lossless (may be null): the lossless lane's listeners, who share the
        cap and the budget with the MP3 ones. */
    Admission (Listeners& listeners, WebRtcStreamer* webRtc, std::function<int()> workers,
               Listeners* lossless = nullptr);
    ~Admission();

    /** Puts the guards around the stream and offer routes already added. */
    void addGuardsTo (HttpRoutes& routes);

    /** A slot for a connection from this address; false when the address
        holds all of its own. Give it back as the connection is closed, or
        handed over to a route that keeps it. */
    bool takeWorkerSlot (const std::string& address);
    void giveBackWorkerSlot (const std::string& address);

    static bool isLoopback (const std::string& address) noexcept;

    /** For a request just read on the event loop: how long to hold it back
        before it is served, when it is an offer from an address that went
        on offering while it was told to wait (FloodGate); 0 for any other. */
    int msToHoldBack (const std::string& address, const HttpRequest& request);

    /** Offers held back so, since the server was made. */
    int64_t offersHeldBack() const noexcept { return floodGate.heldBackCount(); }

    /** Starts a run of accepts on the event loop: the process's descriptors
        are counted once for all of it (reading /proc/self/fd takes longer the
        more are open, and a burst of a thousand connections read it a
        thousand times), and then followed by what the run itself opens and
        closes. The event loop's alone, as are the two calls below. */
    void beginAccepts();

    /** Whether the process may keep one more connection, just accepted in
        the run, open while it is served: the reserve of free descriptors
        alone decides, since a connection is held for a few seconds at most
        and the service's share is kept for what lasts (listeners, peers). */
    bool roomForConnection();

    /** A connection accepted in the run was refused, and is closed. */
    void closedAtAccept() noexcept { --acceptedInRun; }

    /** What a connection refused at once is told, before it is closed: over
        its address's share, or with the process out of spare descriptors (or
        the server's workers busy and its queue full). */
    static juce::String workersBusyReply();
    static juce::String serverBusyReply();

    /** What an offer is told when its address offers faster than OfferRate
        allows, or the engine's teardown is behind. */
    static juce::String offersTooFastReply (int retryAfterSeconds);
    static juce::String teardownBehindReply();

    /** What /stream (and /stream.flac) answers over the cap or the budget. */
    static juce::String listenersFullReply();

    /** Descriptors the service holds now, as far as it can count them. */
    int serviceDescriptors() const;

    /** Whether one more WebRTC peer fits the descriptor and thread budgets,
        with counted peers (offers, peers, pipelines awaiting teardown) held. */
    bool roomForPeer() const;
    bool roomForPeer (int counted) const;

    /** Whether one more /stream listener fits the cap and the budget. */
    bool roomForListener (int beingAdmitted) const;

private:
    HttpRoutes::Handler guardStream (HttpRoutes::Handler route);
    HttpRoutes::Handler guardOffer (HttpRoutes::Handler route, juce::String refusal);

    /** Listeners of both lanes. */
    int listenerCount() const noexcept;

    Listeners& listeners;
    Listeners* flacListeners;
    WebRtcStreamer* webRtc;
    std::function<int()> workers;

    AddressSlots workerSlots { maxWorkersPerAddress };
    AddressSlots offerSlots;
    AddressSlots peerSlots;
    AddressShares listenerShares;
    OfferRate offerRate;
    FloodGate floodGate;
    std::atomic<int> listenersBeingAdmitted { 0 };

    // The event loop's run of accepts: the process's descriptors when it
    // began, and the run's connections open since.
    ServiceBudget::Use descriptorsAtRun;
    int64_t acceptedInRun = 0;

    JUCE_DECLARE_NON_COPYABLE (Admission)
};
