/*
 * Reduces each offered line to a state string and prints the full line only when that string
 * differs from the last printed one. stateOf consumes the text pair by pair, dropping running
 * counters. With everyPeriod set, offer skips the comparison.
 */
#include "StatusLine.h"

#include <iostream>

namespace
{
// Below this the output is silence to a listener (and the mute of a /stream
// listener reads -100).
constexpr float soundingDb = -60.0f;

constexpr const char* runningCounters[] = { "blocks", "peak", "relay_in", "relay_sent", "relay_bytes",
                                            "relay_dropped", "webrtc_resent", "busy_loops" };

bool isRunningCounter (const juce::String& name)
{
    for (const auto* counter : runningCounters)
        if (name == counter)
            return true;

    return false;
}
} // namespace

StatusLine::StatusLine (bool every) : everyPeriod (every) {}

juce::String StatusLine::stateOf (const juce::String& fields)
{
    juce::String state;
    auto rest = fields.trimStart();

    while (rest.isNotEmpty())
    {
        const auto name = rest.upToFirstOccurrenceOf ("=", false, false);
        rest = rest.fromFirstOccurrenceOf ("=", false, false);

        // A quoted value (the relay's line) may hold spaces.
        const bool quoted = rest.startsWithChar ('"');
        // The search from index 1 skips the opening quote and + 1 keeps the closing one, so "a b"
        // gives 5. Without a closing quote or further space, end is 0 or -1 and the value takes
        // all that remains.
        const auto end = quoted ? rest.indexOfChar (1, '"') + 1 : rest.indexOfChar (' ');
        const auto value = end <= 0 ? rest : rest.substring (0, end);
        rest = end <= 0 ? juce::String() : rest.substring (end).trimStart();

        if (name == "level")
            state << " sound=" << (value.getFloatValue() > soundingDb ? "on" : "off");
        else if (! isRunningCounter (name))
            state << " " << name << "=" << value;
    }

    return state;
}

bool StatusLine::offer (const juce::String& fields)
{
    if (! everyPeriod)
    {
        const auto state = stateOf (fields);

        // printedOnce lets the first line through even if its state is empty, like the initial
        // lastState.
        if (printedOnce && state == lastState)
            return false;

        lastState = state;
    }

    printedOnce = true;
    std::cout << "status " << fields << std::endl;
    return true;
}
