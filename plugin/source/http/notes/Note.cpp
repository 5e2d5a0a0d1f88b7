#include "http/notes/Note.h"

#include <algorithm>
#include <cmath>

juce::String Note::formatPosition (double seconds)
{
    // Tenths, rounded once, so that 59.96 s reads 1:00.0 rather than 0:60.0.
    const auto tenths = (int64_t) std::llround (std::max (0.0, seconds) * 10.0);
    const auto minutes = tenths / 600;
    const auto rest = tenths % 600;
    return juce::String (minutes) + ":" + juce::String (rest / 10).paddedLeft ('0', 2) + "." + juce::String (rest % 10);
}
