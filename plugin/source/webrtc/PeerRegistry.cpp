#include "webrtc/PeerRegistry.h"
#include "webrtc/GstPeer.h"

#include <algorithm>

namespace
{
// A phone that leaves without a word keeps its ICE pair "connected" for half a
// minute, but everything it sent stops at once: its RTCP receiver reports
// (every 2.5 to 7.5 s) and its ICE consent requests (every 2.5 to 6 s). Either
// one keeps it, so on lossy Wi-Fi several in a row must be lost before a phone
// still listening is cut, and a vanished one is out of the count within 15 s.
constexpr int64_t kSilenceBeforeDeadMs = 13000;

// A phone on the same LAN connects within a second or two. One that has not
// connected by now never will, and each costs threads and sockets.
constexpr int64_t kConnectTimeoutMs = 10000;
} // namespace

PeerRegistry::PeerRegistry (int most, int mostPending) : maxPeers (most), maxPendingPeers (mostPending) {}

PeerRegistry::~PeerRegistry() = default;

PeerRegistry::OfferSlot::~OfferSlot()
{
    std::lock_guard<std::mutex> l (registry.mutex);
    --registry.offersInFlight;
}

bool PeerRegistry::OfferSlot::isClosed() const
{
    std::lock_guard<std::mutex> l (registry.mutex);
    return registry.closeGeneration != generation;
}

std::unique_ptr<PeerRegistry::OfferSlot> PeerRegistry::admit (AccessGeneration checkedAt, const Fits& fits, int extra)
{
    std::lock_guard<std::mutex> l (mutex);
    const int counted = offersInFlight + (int) peers.size() + extra;

    // Its key or mode was revoked after the check: whatever the offer would
    // make must not outlive that drop. One admitted before the drop is ended
    // by it (closeGeneration).
    if (checkedAt < firstAdmitted)
        return nullptr;

    if (pendingLocked() >= maxPendingPeers || counted >= maxPeers || (fits && ! fits (counted)))
        return nullptr;

    std::unique_ptr<OfferSlot> slot (new OfferSlot (*this, closeGeneration));
    ++offersInFlight;
    return slot;
}

uint32_t PeerRegistry::nextSsrc()
{
    std::lock_guard<std::mutex> l (mutex);
    return ssrcs++;
}

bool PeerRegistry::add (const OfferSlot& slot, const std::string& peerId, std::unique_ptr<GstPeer> peer)
{
    std::lock_guard<std::mutex> l (mutex);

    if (closeGeneration != slot.generation)
        return false; // the peer goes to the teardown queue on the way out

    peers.push_back ({ peerId, std::move (peer) });
    anyPeer.store (true);
    return true;
}

bool PeerRegistry::close (const std::string& peerId)
{
    std::unique_ptr<GstPeer> closing;

    {
        std::lock_guard<std::mutex> l (mutex);
        const auto it = findLocked (peerId);

        if (it == peers.end())
            return false;

        it->peer->endAsDisconnected();
        closing = std::move (it->peer);
        peers.erase (it);
        anyPeer.store (! peers.empty());
    }

    // The pipeline goes to the teardown queue as the peer goes, outside the lock.
    return true;
}

void PeerRegistry::closeAll (AccessGeneration admitFrom)
{
    std::vector<Entry> closing;

    {
        std::lock_guard<std::mutex> lock (mutex);
        ++closeGeneration;
        firstAdmitted = std::max (firstAdmitted, admitFrom);
        closing.swap (peers);
        anyPeer.store (false);

        for (auto& e : closing)
            e.peer->endAsDisconnected();
    }

    // Each peer hands its pipeline to the service thread as it goes.
    closing.clear();
}

void PeerRegistry::closeLost()
{
    std::vector<std::unique_ptr<GstPeer>> lost;

    {
        std::lock_guard<std::mutex> l (mutex);

        for (auto it = peers.begin(); it != peers.end();)
        {
            auto& p = *it->peer;

            if (p.isSilentFor (kSilenceBeforeDeadMs))
                p.endAsDisconnected();
            else if (p.isPending() && p.getAgeMs() > kConnectTimeoutMs)
                p.endAsFailed();

            if (p.isDead())
            {
                lost.push_back (std::move (it->peer));
                it = peers.erase (it);
            }
            else
            {
                ++it;
            }
        }

        anyPeer.store (! peers.empty());
    }
}

bool PeerRegistry::has (const std::string& peerId)
{
    std::lock_guard<std::mutex> l (mutex);
    return findLocked (peerId) != peers.end();
}

bool PeerRegistry::isPending (const std::string& peerId)
{
    std::lock_guard<std::mutex> l (mutex);
    const auto it = findLocked (peerId);
    return it != peers.end() && it->peer->isPending();
}

int PeerRegistry::count()
{
    std::lock_guard<std::mutex> l (mutex);
    return offersInFlight + (int) peers.size();
}

void PeerRegistry::sendToAll (const uint8_t* opus, int size)
{
    std::lock_guard<std::mutex> lock (mutex);

    for (auto& e : peers)
        e.peer->send (opus, size);
}

std::vector<PeerRegistry::Entry>::iterator PeerRegistry::findLocked (const std::string& peerId)
{
    return std::find_if (peers.begin(), peers.end(), [&] (auto& e) { return e.id == peerId; });
}

int PeerRegistry::pendingLocked() const
{
    return offersInFlight + (int) std::count_if (peers.begin(), peers.end(), [] (auto& e) { return e.peer->isPending(); });
}
