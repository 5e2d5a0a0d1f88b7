// The outgoing peer's life: the offer, the server's answer, the send on the
// streaming thread, and the liveness worked out from what the library's
// threads report (PeerLink) whenever somebody asks.

#include "webrtc/OutgoingPeer.h"
#include "webrtc/GstPeer.h"
#include "webrtc/OutgoingNegotiation.h"

// The peer starts idle and nothing is made here: makePeer is first called by open(), so an unused
// OutgoingPeer costs only its atomics.
OutgoingPeer::OutgoingPeer (PeerMaker m) : makePeer (std::move (m)) {}

OutgoingPeer::~OutgoingPeer()
{
    close();
}

void OutgoingPeer::replacePeer (std::unique_ptr<GstPeer> next)
{
    // The old peer is held here so that it is destroyed only after the lock is released; destroyed
    // under it, it would hold up the streaming thread in send().
    std::unique_ptr<GstPeer> gone;

    {
        std::lock_guard<std::mutex> l (sendMutex);
        gone = std::move (peer);
        peer = std::move (next);
        // Set in the same locked section as the pointer. send() takes the flag only as a hint and
        // looks at the pointer again under the lock.
        hasPeer.store (peer != nullptr);
    }

    // Outside the lock: its pipeline goes to the teardown queue.
    gone.reset();
}

// Words and reason are written before the state, because getFailure() looks at the state first and
// then reads the other two. The peer itself stays in place until close() or the next open().
void OutgoingPeer::fail (Reason why, const std::string& words)
{
    {
        std::lock_guard<std::mutex> l (detailMutex);
        detail = words;
    }

    reason.store (why);
    state.store ((int) OutgoingState::failed);
}

std::string OutgoingPeer::open (const std::vector<IceServerEntry>& iceServers, const StopCheck& shouldStop)
{
    // Besides ending the old peer, this sets the reason back to noReason, which getState() needs
    // before it can record a new one.
    close();
    state.store ((int) OutgoingState::gathering);

    std::unique_ptr<GstPeer> made;
    std::string offer;

    try
    {
        made = makePeer (ownCount);

        if (made == nullptr)
        {
            fail (unavailable);
            return {};
        }

        // The new peer is still local while it gathers, so send() cannot reach it, and an
        // exception destroys it without touching the shared members.
        offer = made->offer (iceServers, shouldStop);
    }
    catch (const Cancelled&)
    {
        state.store ((int) OutgoingState::idle);
        return {};
    }
    catch (const std::exception& e)
    {
        fail (offerFailed, e.what());
        return {};
    }

    // Published before the state can reach connecting, from where getState() begins to read the
    // link.
    std::atomic_store (&link, made->getLink());
    replacePeer (std::move (made));
    state.store ((int) OutgoingState::offered);
    return offer;
}

bool OutgoingPeer::answer (const std::string& answerSdp, const StopCheck& shouldStop)
{
    if (state.load() != (int) OutgoingState::offered)
        return false;

    try
    {
        // Only this thread replaces the peer, so it stays while it answers.
        GstPeer* current = nullptr;

        {
            std::lock_guard<std::mutex> l (sendMutex);
            // The lock covers only this read: held through takeAnswer, which can wait, it would
            // block send().
            current = peer.get();
        }

        if (current == nullptr)
            return false;

        redKept.store (current->takeAnswer (answerSdp, shouldStop));
    }
    catch (const OutgoingNegotiation::RefusedAnswer& e)
    {
        fail (answerRefused, e.what());
        return false;
    }
    catch (const Cancelled&)
    {
        // Stopping is no failure: the peer goes and the state returns to idle, with no reason
        // kept.
        close();
        return false;
    }
    catch (const std::exception& e)
    {
        fail (answerRefused, e.what());
        return false;
    }

    // Stored before the state turns to connecting, since getState() then measures connectLimitMs
    // from it: 10000 ms after the answer is still in time, 10001 is not.
    answeredMs.store (juce::Time::currentTimeMillis());
    int expected = (int) OutgoingState::offered;
    state.compare_exchange_strong (expected, (int) OutgoingState::connecting);
    return true;
}

OutgoingState OutgoingPeer::getState() const noexcept
{
    const auto now = state.load();

    if (now != (int) OutgoingState::connecting && now != (int) OutgoingState::connected)
        return (OutgoingState) now;

    // This share keeps the link alive through the checks below, even if close() lets go of it
    // meanwhile.
    const auto watched = std::atomic_load (&link);

    if (watched == nullptr)
        return (OutgoingState) now;

    Reason why = noReason;
    auto next = (OutgoingState) now;

    if (watched->isDead())
    {
        // PeerLink keeps the first dead state it is given, so this second read agrees with
        // isDead().
        const auto s = watched->getState();
        why = s == PeerLink::stateClosed ? closedByServer
            : s == PeerLink::stateDisconnected ? iceDisconnected
            : connectionFailed;
    }
    else if (watched->isOpen())
    {
        // A server that is gone sends nothing more, RTCP included: its
        // receiver reports come every second or so while it takes our track.
        if (watched->msSinceHeard() > rtcpSilenceMs)
            why = rtcpSilent;
        else
            next = OutgoingState::connected;
    }
    else if (juce::Time::currentTimeMillis() - answeredMs.load() > connectLimitMs)
    {
        why = neverConnected;
    }

    if (why != noReason)
    {
        // The first reason seen stays; the state follows it.
        int none = noReason;
        reason.compare_exchange_strong (none, why);
        next = OutgoingState::failed;
    }

    // Stored only if the state is still the one read at the top. If close() has set idle
    // meanwhile, idle stands and is what the caller gets.
    int expected = now;
    state.compare_exchange_strong (expected, (int) next);
    return (OutgoingState) state.load();
}

juce::String OutgoingPeer::getFailure() const
{
    // Asking getState() first brings a silence or a missed time limit to light now, even if nobody
    // has asked for the state since.
    if (getState() != OutgoingState::failed)
        return {};

    std::string words;

    {
        std::lock_guard<std::mutex> l (detailMutex);
        words = detail;
    }

    switch ((Reason) reason.load())
    {
        case unavailable:      return "WEBRTC UNAVAILABLE";
        case offerFailed:      return "NO OFFER MADE";
        case answerRefused:    return juce::String ("ANSWER REFUSED: ") + juce::String (words).toUpperCase();
        case neverConnected:   return "ICE DID NOT CONNECT";
        case connectionFailed: return "ICE OR DTLS FAILED";
        case iceDisconnected:  return "ICE LOST";
        case closedByServer:   return "CLOSED BY THE SERVER";
        case rtcpSilent:       return "NO RTCP FROM THE SERVER";
        case noReason:
        default:               return "FAILED";
    }
}

void OutgoingPeer::send (const uint8_t* opus, int size)
{
    if (! hasPeer.load())
        return;

    // Held through the send, so that replacePeer() cannot take the peer away in the middle of a
    // packet.
    std::lock_guard<std::mutex> l (sendMutex);

    if (peer == nullptr || ! peer->isOpen())
        return;

    // Redundant audio when the answer kept it (GstPeer wraps the packet).
    peer->send (opus, size);
    // Counts packets handed to an open peer; those dropped by the checks above are left out.
    packetsSent.fetch_add (1);
}

void OutgoingPeer::close()
{
    // The peer goes first: send() counts under the same lock, so no late packet adds to
    // packetsSent after it is zeroed. The state turns idle before the reason is cleared, so that a
    // failure is not shown without its reason.
    replacePeer (nullptr);
    std::atomic_store (&link, std::shared_ptr<const PeerLink>());
    state.store ((int) OutgoingState::idle);
    reason.store (noReason);
    packetsSent.store (0);
    redKept.store (false);
}
