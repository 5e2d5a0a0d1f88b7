/*
 * Puts a WhipStatus into words: describe picks the screen's line by state, and toStatusFields
 * joins the state's name with that same line.
 */
#include "WhipStatus.h"

const char* WhipStatus::stateName (State s) noexcept
{
    switch (s)
    {
        case State::off:        return "off";
        case State::connecting: return "connecting";
        case State::onAir:      return "on_air";
        case State::retrying:   return "retrying";
        case State::failed:     return "failed";
    }

    // Reached only by a value outside the enum.
    return "off";
}

juce::String WhipStatus::describe() const
{
    switch (state)
    {
        case State::off:        return "WHIP OFF";
        case State::connecting: return "WHIP CONNECTING " + target;
        case State::onAir:      return "WHIP ON AIR " + target;
        case State::retrying:   return "WHIP RETRY IN " + juce::String (retryInSeconds) + " S: " + reason.toUpperCase();
        case State::failed:     return "WHIP CONFIG ERROR: " + reason.toUpperCase();
    }

    return "WHIP OFF";
}

juce::String WhipStatus::toStatusFields() const
{
    // Double quotes inside the text become single ones, so the whip field ends at its own closing
    // quote.
    return juce::String ("whip_state=") + stateName (state) + " whip=\"" + describe().replaceCharacter ('"', '\'') + "\"";
}
