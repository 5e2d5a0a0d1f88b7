#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** One remark a listener sent from the page, stamped with the moment of the
    mix it is about: where the DAW's timeline was when the listener heard it. */
struct Note
{
    uint64_t number = 0;     // 1, 2, ... in order of arrival; 0: none
    double positionSeconds = 0.0;
    bool playing = false;    // whether the DAW was playing then
    juce::String name;       // who sent it, as the phone gives it
    juce::String text;
    juce::Time arrived;

    /** The position as m:ss.s, as the window and the host show it. */
    static juce::String formatPosition (double seconds);
};
