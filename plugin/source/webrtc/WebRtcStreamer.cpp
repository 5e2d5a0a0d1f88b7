// The engine's face: offers admitted by the registry, answered by a peer the
// service makes, and registered under an id of 128 random bits.

#include "webrtc/WebRtcStreamer.h"
#include "core/RandomHex.h"
#include "webrtc/GstPeer.h"
#include "webrtc/PeerRegistry.h"
#include "webrtc/WebRtcService.h"

#include <stdexcept>

namespace
{
// Offers answered but not yet connected; beyond this, offers are refused until
// one connects or times out, so a flood cannot exhaust the host's descriptors.
constexpr int kMaxPendingPeers = 16;
} // namespace

//==============================================================================
struct WebRtcStreamer::Impl
{
    PeerRegistry registry { maxPeers, kMaxPendingPeers };
    WebRtcService service { registry }; // goes first: its thread reads the registry
    std::function<bool (int)> fits;
    // Members are destroyed in reverse order, so the outgoing peer goes while the service that
    // takes its pipeline still exists. Its own counter keeps it out of the phones' connected
    // count.
    OutgoingPeer outgoing { [this] (GstPeer::Counter own) { return service.makePeer (registry.nextSsrc(), std::move (own)); } };
};

//==============================================================================
WebRtcStreamer::WebRtcStreamer() : impl (std::make_unique<Impl>()) {}

// Peers must leave the registry while the service still lives: the service is destroyed before the
// registry, and a peer going after that would call tearDown() on a dead object.
WebRtcStreamer::~WebRtcStreamer()
{
    close();
}

void WebRtcStreamer::start() noexcept
{
    impl->service.start();
}

bool WebRtcStreamer::isAvailable (const StopCheck& shouldStop)
{
    return impl->service.available (shouldStop);
}

// Takes the defaults, an unchecked generation and plain Opus, and drops the peer's id, so this
// caller cannot end the peer with closePeer().
std::string WebRtcStreamer::handleOffer (const std::string& offer, const StopCheck& shouldStop)
{
    return answerOffer (offer, shouldStop).sdp;
}

WebRtcStreamer::Answer WebRtcStreamer::answerOffer (const std::string& offer, const StopCheck& shouldStop,
                                                    AccessGeneration checkedAt, Redundancy redundancy)
{
    // Its outcome starts as unavailable, so a return that leaves it alone blames the engine; only
    // an empty offer and UnusableOffer blame the offer.
    Answer refused;

    if (offer.empty())
    {
        refused.outcome = Answer::unusableOffer;
        return refused;
    }

    auto& registry = impl->registry;
    // The place is taken before available(), which can wait up to ten seconds for the element
    // check, so offers waiting there are counted already. The slot lives until this method
    // returns, because the stop check below reads it throughout the negotiation.
    const auto slot = registry.admit (checkedAt, impl->fits, impl->service.getTeardownBacklog());

    if (slot == nullptr || ! impl->service.available (shouldStop))
        return refused;

    // A close() while this offer is being answered ends it too.
    const StopCheck stop = [&slot, &shouldStop] { return (shouldStop && shouldStop()) || slot->isClosed(); };

    auto peer = impl->service.makePeer (registry.nextSsrc());
    Answer answer;

    if (redundancy == redundancyIfOffered)
        peer->acceptRedundancy();

    try
    {
        answer.sdp = peer->answer (offer, stop);
        answer.peerId = randomHex (16);
    }
    catch (const GstPeer::UnusableOffer&)
    {
        refused.outcome = Answer::unusableOffer;
        return refused;
    }
    catch (const std::exception&)
    {
        return refused;
    }

    // The caller gets the SDP and id only once the peer is registered under that id. With an empty
    // SDP the move is never reached, and the peer is destroyed on return.
    if (answer.sdp.empty() || ! registry.add (*slot, answer.peerId, std::move (peer)))
        return refused;

    // With no peers the service thread sleeps without a timeout; unless it is woken after add(), a
    // phone that never connects could stay unnoticed.
    impl->service.wakeUp();
    answer.outcome = Answer::answered;
    return answer;
}

bool WebRtcStreamer::closePeer (const std::string& peerId)
{
    return impl->registry.close (peerId);
}

bool WebRtcStreamer::hasPeer (const std::string& peerId)
{
    return impl->registry.has (peerId);
}

void WebRtcStreamer::sendOpusPacket (const uint8_t* data, int size)
{
    if (data == nullptr || size <= 0)
        return;

    impl->registry.sendToAll (data, size);
    impl->outgoing.send (data, size);
}

bool WebRtcStreamer::wantsOpus() const noexcept
{
    // The outgoing peer is not in the phones' count, so without the second test it would get no
    // packets while no phone is connected.
    return getConnectedPeerCount() > 0 || impl->outgoing.getState() == OutgoingState::connected;
}

int WebRtcStreamer::getConnectedPeerCount() const noexcept
{
    return impl->service.getConnectedCount();
}

WebRtcStreamer::Retransmissions WebRtcStreamer::getRetransmissions() const noexcept
{
    const auto& counts = impl->service.getRetransmitCounts();
    return { counts.resent.load(), counts.refused.load() };
}

int WebRtcStreamer::getPeerCount()
{
    return impl->registry.count();
}

int WebRtcStreamer::getTeardownBacklog() const noexcept
{
    return impl->service.getTeardownBacklog();
}

void WebRtcStreamer::setAdmissionRule (std::function<bool (int counted)> rule)
{
    // Stored without a lock, while answerOffer() reads it on its own caller's thread; hence it
    // must be set before the first offer.
    impl->fits = std::move (rule);
}

bool WebRtcStreamer::isPending (const std::string& peerId)
{
    return impl->registry.isPending (peerId);
}

std::string WebRtcStreamer::openOutgoing (const std::vector<IceServerEntry>& iceServers, const StopCheck& stop)
{
    if (! impl->service.available (stop))
    {
        impl->outgoing.close();
        return {};
    }

    return impl->outgoing.open (iceServers, stop);
}

bool WebRtcStreamer::answerOutgoing (const std::string& answerSdp, const StopCheck& stop)
{
    return impl->outgoing.answer (answerSdp, stop);
}

OutgoingState WebRtcStreamer::getOutgoingState() const noexcept { return impl->outgoing.getState(); }
juce::String WebRtcStreamer::getOutgoingFailure() const { return impl->outgoing.getFailure(); }
uint64_t WebRtcStreamer::getOutgoingPacketsSent() const noexcept { return impl->outgoing.getPacketsSent(); }

void WebRtcStreamer::closeOutgoing()
{
    impl->outgoing.close();
}

void WebRtcStreamer::close (AccessGeneration admitFrom)
{
    // Reaches the registry's peers only; the outgoing peer is left to closeOutgoing().
    impl->registry.closeAll (admitFrom);
}

