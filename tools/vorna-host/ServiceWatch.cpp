/*
 * Turns the plug-in's polled state into messages on change, and returns true only on the step to
 * ready.
 */
#include "ServiceWatch.h"

ServiceWatch::ServiceWatch (const PluginBinary& binary)
    : stateFunction (binary.find<int (char*, int)> ("vorna_service_state"))
{
}

bool ServiceWatch::poll (std::ostream& out)
{
    char text[512] = {};
    // A binary without the function counts as ready, so the URLs do not wait for it.
    const int state = stateFunction != nullptr ? stateFunction (text, (int) sizeof text) : 1;
    const auto reason = juce::String::fromUTF8 (text);

    if (state != 1 && reason.isNotEmpty() && reason != lastReason)
        out << "Not ready: " << reason << std::endl;

    const bool cameUp = state == 1 && ! ready.load();
    ready.store (state == 1);

    // Said only when the poll before gave a reason.
    if (cameUp && lastReason.isNotEmpty())
        out << "Ready: port 3000 is served now" << std::endl;

    lastReason = state == 1 ? juce::String() : reason;

    return cameUp;
}
