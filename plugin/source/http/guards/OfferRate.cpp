/*
 * Token buckets refilled on demand, with no timer: both public calls take the lock and bring the
 * address's bucket up to now before reading it. tryTake spends a token, while secondsUntilNext
 * spends none.
 */
#include "http/guards/OfferRate.h"

#include <algorithm>
#include <cmath>

namespace
{
// Addresses whose buckets are full again are forgotten once this many are
// known, so that a sweep over the LAN's addresses leaves nothing behind.
constexpr size_t kMostRemembered = 1024;
} // namespace

OfferRate::Bucket& OfferRate::refilledLocked (const std::string& address, Clock::time_point now)
{
    if (buckets.size() >= kMostRemembered && buckets.find (address) == buckets.end())
        forgetFullLocked (now);

    const auto [it, isNew] = buckets.try_emplace (address);
    auto& bucket = it->second;

    if (isNew)
    {
        bucket.filled = now;
        return bucket;
    }

    const double seconds = std::chrono::duration<double> (now - bucket.filled).count();

    // A caller's now may predate filled if another thread got the lock first; such a call must
    // neither drain tokens nor move filled back.
    if (seconds > 0)
    {
        bucket.tokens = std::min (burst, bucket.tokens + seconds * offersPerSecond);
        bucket.filled = now;
    }

    return bucket;
}

void OfferRate::forgetFullLocked (Clock::time_point now)
{
    for (auto it = buckets.begin(); it != buckets.end();)
    {
        const double seconds = std::chrono::duration<double> (now - it->second.filled).count();
        // A full bucket equals a new one, so erasing it gains its address nothing; partly filled
        // ones stay, even past kMostRemembered.
        it = it->second.tokens + seconds * offersPerSecond >= burst ? buckets.erase (it) : std::next (it);
    }
}

bool OfferRate::tryTake (const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> l (lock);
    auto& bucket = refilledLocked (address, now);

    if (bucket.tokens < 1.0)
        return false;

    bucket.tokens -= 1.0;
    return true;
}

int OfferRate::secondsUntilNext (const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> l (lock);
    const auto& bucket = refilledLocked (address, now);
    const double missing = std::max (0.0, 1.0 - bucket.tokens);
    // With 0.5 tokens, 0.25 s are missing, reported as 1.
    return std::max (1, (int) std::ceil (missing / offersPerSecond));
}
