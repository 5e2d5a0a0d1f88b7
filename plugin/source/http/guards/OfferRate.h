#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

/** How often one remote address may offer: a bucket of tokens per address,
    refilled at a steady rate up to a small burst, one token per offer.

    Every answered offer builds a pipeline with its threads, sockets and a
    DTLS handshake, and every hang-up stops one again; a client that offers
    and hangs up in a loop makes the DAW's machine do that work thousands of
    times a second. A phone offers once as it opens the page, and again
    only when it reconnects; a household reloading its pages fits in the
    burst. */
class OfferRate
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double offersPerSecond = 2.0;
    static constexpr double burst = 8.0;

    /** Takes a token for one offer from this address; false when its bucket is empty. */
    bool tryTake (const std::string& address, Clock::time_point now = Clock::now());

    /** Whole seconds until the address has a token again (at least 1). */
    int secondsUntilNext (const std::string& address, Clock::time_point now = Clock::now());

private:
    struct Bucket
    {
        double tokens = burst;
        Clock::time_point filled;
    };

    /** Caller holds lock. */
    Bucket& refilledLocked (const std::string& address, Clock::time_point now);
    void forgetFullLocked (Clock::time_point now);

    std::mutex lock;
    std::map<std::string, Bucket> buckets; // guarded by lock
};
