#include "webrtc/PeerLink.h"
#include "core/RandomHex.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>

namespace
{
uint32_t randomStart()
{
    // RFC 3550 asks for random initial sequence numbers and timestamps; they
    // need not be secret, so a kernel without randomness falls back to the
    // clock rather than failing the peer.
    unsigned char b[4] {};

    if (! fillRandom (b, sizeof (b)))
        return (uint32_t) std::chrono::steady_clock::now().time_since_epoch().count();

    return (uint32_t) b[0] << 24 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 8 | b[3];
}
} // namespace

PeerLink::PeerLink (std::shared_ptr<std::atomic<int>> count, std::shared_ptr<RetransmitCounts> counts,
                    uint32_t ssrc, int payloadType)
    : connectedCount (std::move (count)),
      packetizer (ssrc, payloadType, (uint16_t) randomStart(), randomStart()),
      retransmitCounts (std::move (counts))
{
}

PeerLink::~PeerLink()
{
    if (source != nullptr)
        gst_object_unref (source);
}

int64_t PeerLink::nowMs() noexcept
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

int64_t PeerLink::steadyNs() noexcept
{
    using namespace std::chrono;
    return duration_cast<nanoseconds> (steady_clock::now().time_since_epoch()).count();
}

void PeerLink::setState (int newState) noexcept
{
    int current = state.load();

    while (current < stateDisconnected && ! state.compare_exchange_weak (current, newState)) {}
}

void PeerLink::open() noexcept
{
    int expected = notCounted;

    if (state.load() < stateDisconnected && countState.compare_exchange_strong (expected, counted))
    {
        lastHeardMs.store (nowMs());
        connectedCount->fetch_add (1);
    }
}

void PeerLink::retire() noexcept
{
    if (countState.exchange (retired) == counted)
        connectedCount->fetch_sub (1);
}

bool PeerLink::isOpen() const noexcept { return countState.load() == counted && state.load() == stateConnected; }
bool PeerLink::isDead() const noexcept { return state.load() >= stateDisconnected; }

void PeerLink::heardFromPhone() noexcept { lastHeardMs.store (nowMs()); }
int64_t PeerLink::msSinceHeard() const noexcept { return nowMs() - lastHeardMs.load(); }

void PeerLink::gathered()
{
    std::lock_guard<std::mutex> l (gatherMutex);
    isGathered = true;
    gatherCv.notify_all();
}

void PeerLink::setSource (GstElement* appsrc)
{
    source = GST_ELEMENT (gst_object_ref (appsrc));
}

void PeerLink::retransmit (uint16_t sequence)
{
    if (source == nullptr)
        return;

    std::lock_guard<std::mutex> l (budgetMutex);
    const auto now = nowMs();

    if (! budget.mayResend (sequence, now))
    {
        retransmitCounts->refused.fetch_add (1);
        return;
    }

    // A request for a packet never sent, or no longer kept, costs nothing.
    if (! packetizer.lookUp (sequence, resendBuffer))
        return;

    budget.spend (sequence, now);
    retransmitCounts->resent.fetch_add (1);
    tally.noteResend (resendBuffer.size() - RtpOpusPacketizer::headerSize);

    // Through the source's own thread, raised like the rest of the send path:
    // the thread that took in the NACK, which takes in whatever a phone sends,
    // never protects and sends a packet itself.
    gst_app_src_push_buffer (GST_APP_SRC (source), gst_buffer_new_memdup (resendBuffer.data(), resendBuffer.size()));
}
