#include "webrtc/GstPeer.h"
#include "webrtc/OutgoingNegotiation.h"
#include "webrtc/OutgoingOffer.h"
#include "webrtc/PeerSignals.h"
#include "webrtc/SdpAnswer.h"

#include <gst/gst.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace
{
constexpr auto kGatheringWait = std::chrono::seconds (3);
} // namespace

GstPeer::GstPeer (uint32_t s, Counter count, RetransmitCounts counts, Disposer d)
    : connectedCount (std::move (count)), retransmitCounts (std::move (counts)), disposer (std::move (d)), ssrc (s),
      createdMs (PeerLink::nowMs())
{
}

GstPeer::~GstPeer()
{
    if (link != nullptr)
        link->retire();

    // Nothing pushes any more (the registry let go of this peer first).
    auto* stopping = pipeline.handOver();
    clock.reset();
    shortcut.release();

    if (stopping != nullptr)
        disposer (stopping);
}

std::string GstPeer::answer (const std::string& offer, const StopCheck& shouldStop, bool waitForCandidates)
{
    if (! GstSupport::initialise())
        throw std::runtime_error ("GStreamer unavailable");

    const auto payloadType = SdpAnswer::opusPayloadType (offer);

    if (payloadType < 0)
        throw UnusableOffer ("offer has no Opus audio");

    // With redundancy every packet, resends too, goes under red's payload type.
    const auto redPayloadType = redundancyAccepted ? SdpAnswer::redPayloadType (offer, payloadType) : -1;

    if (redPayloadType >= 0)
    {
        red = std::make_unique<RedEncoder> (payloadType);
        redSending = true;
    }

    link = std::make_shared<PeerLink> (connectedCount, retransmitCounts, ssrc, red ? redPayloadType : payloadType);

    const auto transceiver = pipeline.build (link, ssrc, payloadType);
    PeerNegotiation::negotiate (pipeline.getWebrtc(), offer, payloadType, ssrc, shouldStop, redPayloadType,
                                red ? red->getDistance() : 0);
    PeerSignals::watchDtls (transceiver.get(), link);

    if (waitForCandidates)
    {
        std::unique_lock<std::mutex> l (link->gatherMutex);
        waitInSlices (l, link->gatherCv, kGatheringWait, shouldStop, [&] { return link->isGathered; });
    }

    auto answerSdp = PeerNegotiation::localDescription (pipeline.getWebrtc());
    copiesWanted = DelayedCopies::isWantedBy (answerSdp);
    return answerSdp;
}

std::string GstPeer::offer (const std::vector<IceServerEntry>& iceServers, const StopCheck& shouldStop)
{
    if (! GstSupport::initialise())
        throw std::runtime_error ("GStreamer unavailable");

    constexpr auto payloadType = OutgoingOffer::opusPayloadType;
    link = std::make_shared<PeerLink> (connectedCount, retransmitCounts, ssrc, payloadType);

    // The offer has red; whether it is sent is the answer's to say. Made now,
    // so that taking the answer allocates nothing the live send then reads.
    red = std::make_unique<RedEncoder> (payloadType);

    const auto transceiver = pipeline.build (link, ssrc, payloadType);
    OutgoingNegotiation::useIceServers (pipeline.getWebrtc(), iceServers);
    OutgoingNegotiation::offer (pipeline.getWebrtc(), ssrc, shouldStop);
    PeerSignals::watchDtls (transceiver.get(), link);

    {
        std::unique_lock<std::mutex> l (link->gatherMutex);
        waitInSlices (l, link->gatherCv, kGatheringWait, shouldStop, [&] { return link->isGathered; });
    }

    return PeerNegotiation::localDescription (pipeline.getWebrtc());
}

bool GstPeer::takeAnswer (const std::string& answerSdp, const StopCheck& shouldStop)
{
    if (link == nullptr || pipeline.getWebrtc() == nullptr)
        throw OutgoingNegotiation::RefusedAnswer ("NO OFFER MADE");

    // Settled before webrtcbin has the answer, so before it can connect: the
    // first packet is red already, and the stream never changes its type.
    // Without red in the answer, plain Opus, which every answer we take allows.
    const auto terms = OutgoingOffer::readAnswer (answerSdp);

    if (terms.usable && terms.red)
    {
        link->getPacketizer().usePayloadType (OutgoingOffer::redPayloadType);
        redSending = true;
    }

    return OutgoingNegotiation::answer (pipeline.getWebrtc(), answerSdp, shouldStop);
}

//==============================================================================
void GstPeer::send (const uint8_t* opus, int size)
{
    auto* livePad = pipeline.getLivePad();

    if (livePad == nullptr || ! isOpen())
        return;

    if (clock == nullptr)
    {
        // The pipeline has chosen its clock by the time the phone is connected.
        clock.reset (gst_element_get_clock (pipeline.getPipeline()));
        baseTime = gst_element_get_base_time (pipeline.getPipeline());

        if (clock == nullptr)
            return;
    }

    auto& packetizer = link->getPacketizer();

    if (redSending.load())
    {
        const auto& wrapped = red->wrap (opus, size, packetizer.getTimestamp() + RtpOpusPacketizer::samplesPerPacket);
        opus = wrapped.data();
        size = (int) wrapped.size();
    }

    const auto& packet = packetizer.packetize (opus, size);
    auto* buffer = gst_buffer_new_memdup (packet.data(), packet.size());

    // Its running time, as appsrc stamps a buffer.
    const auto now = gst_clock_get_time (clock.get());
    const auto pts = now > baseTime ? now - baseTime : 0;
    GST_BUFFER_PTS (buffer) = pts;
    const auto sentNs = PeerLink::steadyNs();
    // The report's octets are the RTP payload's, red's headers and earlier blocks included.
    link->getTally().noteLive (link->getPacketizer().getTimestamp(), (size_t) size, sentNs);
    const bool withCopies = copiesWanted.load();

    if (withCopies)
        copies.keep (packet.data(), packet.size(), sentNs);

    // The first packet takes the long road, which opens the short one.
    if (livePackets++ > 0 && takeShortcut())
    {
        shortcut.send (buffer);

        for (int n = 1; withCopies && n <= copies.getCopies(); ++n)
            if (const auto* due = copies.due (n))
                sendCopy (*due, pts);
    }
    else
    {
        gst_pad_push (livePad, buffer);
    }
}

void GstPeer::sendCopy (const std::vector<uint8_t>& packet, uint64_t pts)
{
    // Not counted in the sender reports, unlike a resend: the phone takes each
    // sequence number once (its SRTP replay check drops the rest) and sets the
    // reports' counts beside its own, so a copy counted would read as a packet
    // lost. The stream is what the reports describe, sent once.
    auto* buffer = gst_buffer_new_memdup (packet.data(), packet.size());
    GST_BUFFER_PTS (buffer) = pts;
    shortcut.send (buffer);
}

bool GstPeer::takeShortcut()
{
    if (shortcutTaken)
        return true;

    // Looking walks the whole pipeline: soon after the first packet, then
    // rarely, for a pipeline whose layout never offers the shortcut.
    if (livePackets > 20 && livePackets % 500 != 0)
        return false;

    if (! shortcut.find (pipeline.getPipeline()))
        return false;

    // Without true sender reports the shortcut is not taken.
    if (! PeerSignals::rewriteSenderReports (shortcut.getRtcpInput(), link))
        return false;

    shortcutTaken = true;
    return true;
}

bool GstPeer::isOpen() const noexcept { return link != nullptr && link->isOpen(); }
bool GstPeer::isDead() const noexcept { return pipeline.getPipeline() == nullptr || link == nullptr || link->isDead(); }
bool GstPeer::isPending() const noexcept { return ! isDead() && link->wasNeverCounted(); }
int64_t GstPeer::getAgeMs() const noexcept { return PeerLink::nowMs() - createdMs; }

bool GstPeer::isSilentFor (int64_t ms)
{
    if (! isOpen())
        return false;

    if (! arrivalsLooked)
    {
        arrivalsLooked = true;
        watchArrivals();
    }

    if (arrivals.heardSinceLastCheck())
        link->heardFromPhone();

    return link->msSinceHeard() > ms;
}

void GstPeer::watchArrivals()
{
    // The ICE agent behind the pipeline's one receiving element: with BUNDLE
    // and rtcp-mux, all that a phone sends arrives through it.
    GObject* agent = nullptr;
    guint stream = 0;

    GstSupport::forEachInside (pipeline.getPipeline(), [&] (GstElement* element)
    {
        if (GstSupport::isMadeBy (element, "nicesrc"))
            g_object_get (element, "agent", &agent, "stream", &stream, nullptr);

        return agent == nullptr;
    });

    if (agent != nullptr)
    {
        arrivals.watch (agent, stream);
        g_object_unref (agent);
    }
}

void GstPeer::endAsDisconnected()
{
    if (link == nullptr)
        return;

    link->setState (PeerLink::stateDisconnected);
    link->retire();
}

void GstPeer::endAsFailed()
{
    if (link == nullptr)
        return;

    link->setState (PeerLink::stateFailed);
    link->retire();
}
