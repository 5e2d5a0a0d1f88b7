#include "http/guards/Admission.h"
#include "http/routes/FlacStreamRoute.h"
#include "http/server/HttpReply.h"
#include "fanout/Listeners.h"
#include "http/routes/OfferRoute.h"
#include "http/guards/ServiceBudget.h"
#include "http/routes/WhepEndpoint.h"
#include "webrtc/WebRtcStreamer.h"

namespace
{
juce::String plainRefusal (const char* status, int retryAfterSeconds, const juce::String& why)
{
    const auto body = why + "\n";

    return HttpReply (status)
        .header ("Content-Type", "text/plain")
        .contentLength ((int64_t) body.getNumBytesAsUTF8())
        .header ("Retry-After", juce::String (retryAfterSeconds))
        .closes()
        .anyOrigin()
        .text() + body;
}

/** The exchange as the guarded route sees it: what the route makes is kept
    in the address's offer slot and in its share of the peers. */
class KeepingExchange : public HttpRoutes::Exchange
{
public:
    KeepingExchange (HttpRoutes::Exchange& e, AddressSlots& s, AddressSlots& p, const std::string& a)
        : outer (e), slots (s), peerSlots (p), address (a)
    {
    }

    const HttpRequest& getRequest() const override { return outer.getRequest(); }
    bool send (const void* data, size_t size) override { return outer.send (data, size); }
    std::unique_ptr<juce::StreamingSocket> takeConnection() override { return outer.takeConnection(); }
    bool shouldStop() const override { return outer.shouldStop(); }
    std::string getRemoteAddress() const override { return address; }
    AccessGeneration checkedAt() const override { return outer.checkedAt(); }

    void made (const std::string& key) override
    {
        if (! kept)
        {
            slots.keep (address, key);
            peerSlots.keep (address, key);
        }

        kept = true;
    }

    bool hasKept() const noexcept { return kept; }

private:
    HttpRoutes::Exchange& outer;
    AddressSlots& slots;
    AddressSlots& peerSlots;
    const std::string address;
    bool kept = false;
};
} // namespace

Admission::Admission (Listeners& l, WebRtcStreamer* w, std::function<int()> running, Listeners* lossless)
    : listeners (l),
      flacListeners (lossless),
      webRtc (w),
      workers (std::move (running)),
      offerSlots (maxPendingOffersPerAddress, [w] (const std::string& peerId) { return w != nullptr && w->isPending (peerId); }),
      peerSlots (maxPeersPerAddress, [w] (const std::string& peerId) { return w != nullptr && w->hasPeer (peerId); }),
      listenerShares (maxListenersPerAddress, [this] (const std::string& address)
      {
          const juce::String from (address);
          return listeners.countFrom (from) + (flacListeners != nullptr ? flacListeners->countFrom (from) : 0);
      })
{
    // The budget is checked where the offer is counted, under one lock: two
    // offers checked at the same moment would otherwise both see room for one.
    if (webRtc != nullptr)
        webRtc->setAdmissionRule ([this] (int counted) { return roomForPeer (counted); });
}

Admission::~Admission()
{
    if (webRtc != nullptr)
        webRtc->setAdmissionRule ({});
}

void Admission::addGuardsTo (HttpRoutes& routes)
{
    for (const auto* path : { "/stream", "/stream.mp3", FlacStreamRoute::path })
        routes.guard ({}, path, [this] (HttpRoutes::Handler route) { return guardStream (std::move (route)); });

    routes.guard ({}, "/webrtc/offer", [this] (HttpRoutes::Handler route)
    {
        return guardOffer (std::move (route), OfferRoute::unavailableReply());
    });

    routes.guard ("POST", WhepEndpoint::path, [this] (HttpRoutes::Handler route)
    {
        return guardOffer (std::move (route), WhepEndpoint::unavailableReply());
    });
}

bool Admission::isLoopback (const std::string& address) noexcept
{
    return address.rfind ("127.", 0) == 0 || address == "::1";
}

bool Admission::takeWorkerSlot (const std::string& address)
{
    return isLoopback (address) || workerSlots.tryTake (address);
}

int Admission::msToHoldBack (const std::string& address, const HttpRequest& request)
{
    if (isLoopback (address) || ! FloodGate::isOffer (request.getMethod(), request.getPath()))
        return 0;

    const int ms = floodGate.msUntilOpen (address);

    if (ms > 0)
        floodGate.countHeldBack();

    return ms;
}

void Admission::giveBackWorkerSlot (const std::string& address)
{
    if (! isLoopback (address))
        workerSlots.giveBack (address);
}

juce::String Admission::workersBusyReply()
{
    return plainRefusal ("503 Service Unavailable", 2, "Too many connections from this address.");
}

juce::String Admission::serverBusyReply()
{
    return plainRefusal ("503 Service Unavailable", 2, "Server busy.");
}

void Admission::beginAccepts()
{
    descriptorsAtRun = ServiceBudget::descriptorsNow (0);
    acceptedInRun = 0;
}

bool Admission::roomForConnection()
{
    // Its descriptor is open already, and counted from now on. What other
    // threads open or close meanwhile is seen at the next run, as a count
    // taken at each decision would miss what they open right after it.
    auto use = descriptorsAtRun;
    use.inUse += ++acceptedInRun;
    return ServiceBudget::allowsDescriptors (use, 0);
}

juce::String Admission::offersTooFastReply (int retryAfterSeconds)
{
    return plainRefusal ("503 Service Unavailable", retryAfterSeconds, "Too many offers from this address.");
}

juce::String Admission::teardownBehindReply()
{
    return plainRefusal ("503 Service Unavailable", 1, "Closing sessions; try again.");
}

juce::String Admission::listenersFullReply()
{
    return plainRefusal ("503 Service Unavailable", 10, "Too many listeners.");
}

int Admission::serviceDescriptors() const
{
    const int peers = webRtc != nullptr ? webRtc->getPeerCount() + webRtc->getTeardownBacklog() : 0;
    return listenerCount() + workers() + peers * peerDescriptors;
}

bool Admission::roomForPeer() const
{
    return ServiceBudget::allowsDescriptors (ServiceBudget::descriptorsNow (serviceDescriptors()), peerDescriptors)
        && ServiceBudget::allowsThreads (ServiceBudget::threadsNow(), peerThreads);
}

bool Admission::roomForPeer (int counted) const
{
    // Called under the engine's registry lock: nothing here asks the engine.
    const int descriptors = listenerCount() + workers() + counted * peerDescriptors;
    return ServiceBudget::allowsDescriptors (ServiceBudget::descriptorsNow (descriptors), peerDescriptors)
        && ServiceBudget::allowsThreads (ServiceBudget::threadsNow(), peerThreads);
}

int Admission::listenerCount() const noexcept
{
    return listeners.count() + (flacListeners != nullptr ? flacListeners->count() : 0);
}

bool Admission::roomForListener (int beingAdmitted) const
{
    // The connection's own descriptor is open already and counted among the
    // server's connections; as a listener it stays, so the listener costs one
    // more only while that count has not dropped yet.
    return listenerCount() + beingAdmitted <= maxListeners
        && ServiceBudget::allowsDescriptors (ServiceBudget::descriptorsNow (serviceDescriptors()), 1);
}

HttpRoutes::Handler Admission::guardStream (HttpRoutes::Handler route)
{
    return [this, route = std::move (route)] (HttpRoutes::Exchange& exchange)
    {
        // Counted before the check, so that workers admitting listeners at the
        // same moment cannot all pass the cap.
        const int admitting = ++listenersBeingAdmitted;

        struct Admitted
        {
            std::atomic<int>& count;
            ~Admitted() { --count; }
        } admitted { listenersBeingAdmitted };

        if (! roomForListener (admitting))
        {
            exchange.send (listenersFullReply());
            return;
        }

        const auto address = exchange.getRemoteAddress();

        if (isLoopback (address))
        {
            route (exchange);
            return;
        }

        if (! listenerShares.tryTake (address))
        {
            exchange.send (listenersFullReply());
            return;
        }

        struct Shared
        {
            AddressShares& shares;
            const std::string& address;
            ~Shared() { shares.giveBack (address); }
        } shared { listenerShares, address };

        route (exchange);
    };
}

HttpRoutes::Handler Admission::guardOffer (HttpRoutes::Handler route, juce::String refusal)
{
    return [this, route = std::move (route), refusal] (HttpRoutes::Exchange& exchange)
    {
        if (webRtc == nullptr) // the route refuses by itself
        {
            route (exchange);
            return;
        }

        // Every check comes before a pipeline is built: GLib aborts the whole
        // process when the pipes of a new context cannot be made.
        const auto address = exchange.getRemoteAddress();

        if (! isLoopback (address) && ! offerRate.tryTake (address))
        {
            const int seconds = offerRate.secondsUntilNext (address);
            floodGate.offerRefused (address, FloodGate::Clock::now() + std::chrono::seconds (seconds));
            exchange.send (offersTooFastReply (seconds));
            return;
        }

        if (webRtc->getTeardownBacklog() > maxAwaitingTeardown)
        {
            exchange.send (teardownBehindReply());
            return;
        }

        // A first look, so that a full engine refuses at once; the engine
        // checks the budget again as it counts the offer.
        if (webRtc->getPeerCount() + webRtc->getTeardownBacklog() >= WebRtcStreamer::maxPeers || ! roomForPeer())
        {
            exchange.send (refusal);
            return;
        }

        if (isLoopback (address))
        {
            route (exchange);
            return;
        }

        if (! peerSlots.tryTake (address))
        {
            exchange.send (refusal);
            return;
        }

        if (! offerSlots.tryTake (address))
        {
            peerSlots.giveBack (address);
            exchange.send (refusal);
            return;
        }

        KeepingExchange keeping (exchange, offerSlots, peerSlots, address);

        const auto giveBackUnkept = [&]
        {
            if (! keeping.hasKept())
            {
                offerSlots.giveBack (address);
                peerSlots.giveBack (address);
            }
        };

        try
        {
            route (keeping);
        }
        catch (...)
        {
            giveBackUnkept();
            throw;
        }

        giveBackUnkept();
    };
}
