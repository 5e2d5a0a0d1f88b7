#include "RelayStatusReader.h"

RelayStatusReader::RelayStatusReader (const PluginBinary& binary)
    : statusFunction (binary.find<int (char*, int)> ("vorna_relay_status"))
{
}

juce::String RelayStatusReader::read() const
{
    if (statusFunction == nullptr)
        return "relay_state=unknown";

    char text[1024] = {};

    if (statusFunction (text, (int) sizeof text) <= 0)
        return "relay_state=unknown";

    return juce::String::fromUTF8 (text);
}
