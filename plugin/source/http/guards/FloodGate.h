#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

/** Addresses that go on offering while they are told to wait: their offers
    are held back on the event loop until the wait is over.

    An offer refused for its address's rate (OfferRate) says when to come back
    (Retry-After). A client that ignores it and offers in a loop still costs a
    whole request each time, thousands a second: the connection's set-up and
    teardown, a worker's turn, the reply, the linger until it hangs up. Once an
    address has been refused strikesToShut offers within one wait, each offer
    it sends before that wait is over is held, read and without a thread,
    until it is, and only then served as any other; so a client that offers
    in a loop offers only as often as it is let, and costs a descriptor for
    each of its connections meanwhile (no more than its address's share of
    the server's connections). Nothing is refused that would not be, and no
    reply changes. Its other requests are served as ever, its hang-ups
    (DELETE) first of all, so the sessions it has made go when it ends them.
    (Its connections cannot be told apart as they are accepted: a client's
    request comes a moment after its connection.) An address that waits as
    told never reaches the gate, and no other address is touched. */
class FloodGate
{
public:
    using Clock = std::chrono::steady_clock;

    // A page that reloads, or two phones behind one router, may offer a
    // second time before the first refusal is read; four in one wait is a
    // client that does not read it at all.
    static constexpr int strikesToShut = 4;

    /** An offer from address refused for its rate, told to come back at retryAt. */
    void offerRefused (const std::string& address, Clock::time_point retryAt, Clock::time_point now = Clock::now());

    /** How long an offer from address is to be held back: 0 while the
        address is not shut out. */
    int msUntilOpen (const std::string& address, Clock::time_point now = Clock::now());

    /** Whether a request is an offer: a POST to the WHEP endpoint, or any
        request for /webrtc/offer but a browser's preflight. */
    static bool isOffer (const juce::String& method, const juce::String& path);

    void countHeldBack() noexcept { heldBack.fetch_add (1); }

    /** Offers held back, since the gate was made. */
    int64_t heldBackCount() const noexcept { return heldBack.load(); }

private:
    struct Wait
    {
        Clock::time_point until;
        int strikes = 0;
    };

    /** Caller holds lock. */
    void forgetOverLocked (Clock::time_point now);

    std::mutex lock;
    std::map<std::string, Wait> waits; // guarded by lock
    std::atomic<bool> anyWait { false }; // lets requests pass without the lock while nobody waits
    std::atomic<int64_t> heldBack { 0 };
};
