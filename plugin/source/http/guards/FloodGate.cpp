#include "http/guards/FloodGate.h"

#include "http/routes/WhepEndpoint.h"

#include <algorithm>

namespace
{
// Waits that are over are forgotten once this many addresses are known, so
// that a sweep over the LAN's addresses leaves nothing behind.
constexpr size_t kMostRemembered = 1024;
} // namespace

void FloodGate::offerRefused (const std::string& address, Clock::time_point retryAt, Clock::time_point now)
{
    std::lock_guard<std::mutex> l (lock);

    if (waits.size() >= kMostRemembered && waits.find (address) == waits.end())
        forgetOverLocked (now);

    auto& wait = waits[address];

    if (now >= wait.until)
        wait = {}; // the last wait was over: this refusal starts a new one

    wait.until = std::max (wait.until, retryAt);
    ++wait.strikes;
    anyWait.store (true);
}

int FloodGate::msUntilOpen (const std::string& address, Clock::time_point now)
{
    if (! anyWait.load())
        return 0;

    std::lock_guard<std::mutex> l (lock);
    const auto it = waits.find (address);

    if (it == waits.end())
        return 0;

    if (now >= it->second.until)
    {
        waits.erase (it);
        anyWait.store (! waits.empty());
        return 0;
    }

    if (it->second.strikes < strikesToShut)
        return 0;

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (it->second.until - now).count();
    return std::max (1, (int) left);
}

void FloodGate::forgetOverLocked (Clock::time_point now)
{
    for (auto it = waits.begin(); it != waits.end();)
        it = now >= it->second.until ? waits.erase (it) : std::next (it);
}

bool FloodGate::isOffer (const juce::String& method, const juce::String& path)
{
    return (path == WhepEndpoint::path && method == "POST") || (path == "/webrtc/offer" && method != "OPTIONS");
}
