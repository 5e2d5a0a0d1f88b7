#include "ServiceState.h"

void ServiceState::set (bool isServed, const juce::String& why)
{
    const std::lock_guard<std::mutex> l (lock);
    reason = why;
    served.store (isServed);
}

void ServiceState::starting()                    { set (false, {}); }
void ServiceState::ready()                       { set (true, {}); }
void ServiceState::stopped()                     { set (false, {}); }
void ServiceState::refusedFormat (int rate, int channels) { set (false, refusedFormatReason (rate, channels)); }
void ServiceState::failed()                      { set (false, "the streaming engine stopped after a fault"); }

void ServiceState::portUnavailable (int port, const juce::String& holder)
{
    set (false, portReason (port, holder));
}

juce::String ServiceState::getReason() const
{
    const std::lock_guard<std::mutex> l (lock);
    return reason;
}

juce::String ServiceState::refusedFormatReason (int rate, int channels)
{
    if (channels != 1 && channels != 2)
        return juce::String (channels) + " channels are not taken: VORNA streams mono or stereo";

    juce::StringArray rates;

    for (const int r : streamRates)
        rates.add (juce::String (r));

    return "rate " + juce::String (rate) + " Hz is not taken: VORNA streams at "
         + rates.joinIntoString (", ", 0, rates.size() - 1) + " or " + rates[rates.size() - 1] + " Hz";
}

juce::String ServiceState::portReason (int port, const juce::String& holder)
{
    const auto retry = "; trying again every " + juce::String (portRetrySeconds) + " s";

    if (holder.isEmpty())
        return "port " + juce::String (port) + " cannot be opened" + retry;

    return "port " + juce::String (port) + " is in use by " + holder + retry;
}
