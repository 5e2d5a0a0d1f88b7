#pragma once

#include <juce_core/juce_core.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

/** How many notes each remote address may leave: a few a minute, enough for
    a listener's remarks and too few for a script to fill the window or the
    disk. Counts the notes taken over the last window, per address; what is
    over is refused with how long until the oldest counted note leaves it.

    Every HTTP worker asks it; one lock, held only to count. */
class NoteQuota
{
public:
    static constexpr int perWindow = 6;
    static constexpr int windowMs = 60000;

    /** Addresses tracked at once; beyond them every new address is refused
        until some window empties (the list cannot grow without bound). */
    static constexpr size_t addressesTracked = 512;

    /** 0 when this address may leave a note now (it is counted); otherwise the
        whole seconds to wait (at least 1). nowMs: the millisecond counter. */
    int take (const std::string& address, juce::uint32 nowMs);

private:
    void forgetExpired (juce::uint32 nowMs);

    std::mutex lock;
    std::map<std::string, std::deque<juce::uint32>> taken; // oldest first
};
