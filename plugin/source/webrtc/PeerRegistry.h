#pragma once

#include "core/AccessGeneration.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class GstPeer;

/** The engine's peers by their ids, the offers being answered, and the rules
    by which a peer leaves: closed by its id, closed with the engine, dead,
    silent, or never connected. One lock guards it all; a peer that leaves is
    destroyed outside it, since that hands its pipeline to the teardown queue. */
class PeerRegistry
{
public:
    /** Beyond maxPeers (offers included) or maxPendingPeers (offers and peers
        not connected yet), offers are refused. */
    PeerRegistry (int maxPeers, int maxPendingPeers);
    ~PeerRegistry();

    /** An offer's place among the peers while it is answered, given back as
        this goes. */
    class OfferSlot
    {
    public:
        ~OfferSlot();

        /** closeAll() ran since the place was given: the offer ends too. */
        bool isClosed() const;

        OfferSlot (const OfferSlot&) = delete;
        OfferSlot& operator= (const OfferSlot&) = delete;

    private:
        friend class PeerRegistry;
        OfferSlot (PeerRegistry& r, uint32_t g) noexcept : registry (r), generation (g) {}

        PeerRegistry& registry;
        const uint32_t generation;
    };

    /** A place for one more offer, or null when the caps refuse it or fits
        does, or when its key was checked before the last revoking closeAll().
        fits is asked under the registry's lock with the offers and peers
        counted now plus extra, so that no other offer is admitted between
        its check and the count that includes this one. */
    using Fits = std::function<bool (int counted)>;
    std::unique_ptr<OfferSlot> admit (AccessGeneration checkedAt = uncheckedAccess, const Fits& fits = {}, int extra = 0);

    /** A new peer's SSRC, a different one each time. */
    uint32_t nextSsrc();

    /** Registers an answered peer under its id. False when closeAll() ran since
        its offer was admitted: the peer then goes. */
    bool add (const OfferSlot& slot, const std::string& peerId, std::unique_ptr<GstPeer> peer);

    /** Ends the peer of that id and lets it go; false when there is none. */
    bool close (const std::string& peerId);

    /** Ends every peer and every offer being answered; from now on, an offer
        checked before generation admitFrom is refused (0 keeps who may come
        as is). */
    void closeAll (AccessGeneration admitFrom = 0);

    /** Uncounts phones that went silent, and lets go of peers that died or
        never connected in time. */
    void closeLost();

    bool has (const std::string& peerId);
    bool isPending (const std::string& peerId);

    /** Offers being answered plus registered peers. */
    int count();

    /** Sends one Opus packet to every peer whose connection is open. */
    void sendToAll (const uint8_t* opus, int size);

    /** Whether any peer is registered; read without the lock. */
    bool hasPeers() const noexcept { return anyPeer.load(); }

    PeerRegistry (const PeerRegistry&) = delete;
    PeerRegistry& operator= (const PeerRegistry&) = delete;

private:
    struct Entry
    {
        std::string id;
        std::unique_ptr<GstPeer> peer;
    };

    /** Caller holds mutex. */
    std::vector<Entry>::iterator findLocked (const std::string& peerId);
    int pendingLocked() const;

    const int maxPeers;
    const int maxPendingPeers;
    std::mutex mutex;
    std::vector<Entry> peers;       // guarded by mutex
    uint32_t ssrcs = 42;            // guarded by mutex
    int offersInFlight = 0;         // guarded by mutex
    uint32_t closeGeneration = 0;   // guarded by mutex; closeAll() moves it on
    AccessGeneration firstAdmitted = 0; // guarded by mutex; closeAll() raises it
    std::atomic<bool> anyPeer { false }; // written under mutex
};
