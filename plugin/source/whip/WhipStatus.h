#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** One reading of the WHIP client, for the screen and the headless host. */
struct WhipStatus
{
    enum class State
    {
        off,          // no whip_url in relay.conf
        connecting,   // first attempt under way
        onAir,
        retrying,     // refused, busy, unanswered, dropped: waiting for the next attempt
        failed        // relay.conf's WHIP keys are wrong: nothing is tried
    };

    State state = State::off;
    juce::String target;     // host or host:port of the endpoint
    juce::String reason;     // why it is retrying, or the configuration error
    int retryInSeconds = 0;  // the wait before the next attempt, while retrying
    int64_t attempts = 0;

    /** The screen's line: WHIP OFF, WHIP CONNECTING host, WHIP ON AIR host,
        WHIP RETRY IN 4 S: TOKEN REFUSED (401), WHIP CONFIG ERROR: ... */
    juce::String describe() const;

    /** whip_state=... whip="...": the status line's last fields. */
    juce::String toStatusFields() const;

    static const char* stateName (State) noexcept;
};
