/*
 * Keeps a sliding window of timestamps per address: a call first drops expired stamps for every
 * address, then either records nowMs or returns a wait, recording nothing when it refuses.
 */
#include "http/guards/NoteQuota.h"

int NoteQuota::take (const std::string& address, juce::uint32 nowMs)
{
    const std::lock_guard<std::mutex> l (lock);
    forgetExpired (nowMs);

    auto found = taken.find (address);

    if (found == taken.end())
    {
        if (taken.size() >= addressesTracked)
            return windowMs / 1000;

        found = taken.emplace (address, std::deque<juce::uint32>()).first;
    }

    auto& times = found->second;

    if ((int) times.size() >= perWindow)
    {
        // Counter arithmetic is modular, so a wrap of the counter costs nothing.
        const auto leavesInMs = (juce::uint32) windowMs - (nowMs - times.front());
        // Rounds up so that a client back on time finds its oldest note expired: 999 ms after that
        // note, 59001 ms remain, which gives 60 s.
        return std::max (1, (int) ((leavesInMs + 999) / 1000));
    }

    times.push_back (nowMs);
    return 0;
}

void NoteQuota::forgetExpired (juce::uint32 nowMs)
{
    for (auto it = taken.begin(); it != taken.end();)
    {
        auto& times = it->second;

        while (! times.empty() && nowMs - times.front() >= (juce::uint32) windowMs)
            times.pop_front();

        it = times.empty() ? taken.erase (it) : std::next (it);
    }
}
