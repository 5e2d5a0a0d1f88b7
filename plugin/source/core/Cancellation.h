#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

/** Asked often during every long wait; true means give up. Every wait that a
    stop may have to cut short takes one (negotiations, host lookups, the
    relay's connects), so that whoever stops the engine never waits out a
    time-out. */
using StopCheck = std::function<bool()>;

/** Thrown when a wait gives up because it was told to stop. */
struct Cancelled : std::runtime_error
{
    Cancelled() : std::runtime_error ("stopped") {}
};

/** How often a sliced wait looks at its stop check: a stop is seen within this. */
constexpr std::chrono::milliseconds kStopSlice { 25 };

/** Waits on cv in short slices until ready() holds (true), the limit passes
    (false) or shouldStop says so (throws Cancelled). A stop request is seen
    within one slice. */
template <typename Ready>
bool waitInSlices (std::unique_lock<std::mutex>& l, std::condition_variable& cv, std::chrono::milliseconds limit,
                   const StopCheck& shouldStop, Ready ready)
{
    const auto end = std::chrono::steady_clock::now() + limit;

    for (;;)
    {
        if (ready())
            return true;

        if (shouldStop && shouldStop())
            throw Cancelled();

        const auto now = std::chrono::steady_clock::now();

        if (now >= end)
            return false;

        cv.wait_for (l, std::min<std::chrono::steady_clock::duration> (kStopSlice, end - now));
    }
}
