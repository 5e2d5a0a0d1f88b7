#pragma once

#include <juce_core/juce_core.h>

/** The host's status line ("status name=value ..."). Printed every period, it
    would scroll the phone's code and the URLs above it off the screen within
    seconds, so by default it is printed only when what it reports changes:
    the rate, the transport, sound or silence, the relay's state and line, the
    failure counts. The counters that move with every block (blocks, level,
    peak, bytes and frames sent, resent packets, busy_loops) do not count. The
    tests and benchmarks that read a line every period ask for that. */
class StatusLine
{
public:
    explicit StatusLine (bool everyPeriod);

    /** fields: the line after "status ". Prints it if due; true when printed. */
    bool offer (const juce::String& fields);

    /** The part of fields that counts as a change: fields without the running
        counters, and the level as sound or silence. */
    static juce::String stateOf (const juce::String& fields);

private:
    const bool everyPeriod;
    bool printedOnce = false;
    juce::String lastState;
};
