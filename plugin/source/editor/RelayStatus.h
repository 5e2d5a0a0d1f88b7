#pragma once

#include <juce_core/juce_core.h>

/** What the listen screen shows of the Icecast relay: the line it describes
    itself with, how it stands (which picks the line's colour), and a warning;
    and the same of the WHIP client.
    The screen needs no more of the relay than this. */
struct RelayStatus
{
    enum class Standing
    {
        off,      // no relay asked for
        working,  // connecting, or waiting to try again
        onAir,
        failed    // it cannot go on air until someone mends the cause
    };

    Standing standing = Standing::off;
    juce::String line;     // e.g. RELAY ON AIR host/mount; empty shows nothing
    juce::String warning;  // empty for none

    // The WHIP client's line under it (WhipStatus::describe), nothing while
    // WHIP is off: both go beyond the LAN, from the same settings file.
    Standing whipStanding = Standing::off;
    juce::String whipLine;
};
