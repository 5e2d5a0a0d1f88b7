/*
 * Looks the function up once, at construction, and calls it afresh on each read.
 */
#include "WhipStatusReader.h"

WhipStatusReader::WhipStatusReader (const PluginBinary& binary)
    : statusFunction (binary.find<int (char*, int)> ("vorna_whip_status"))
{
}

juce::String WhipStatusReader::read() const
{
    if (statusFunction == nullptr)
        return "whip_state=unknown";

    char text[512] = {};

    // Zero or less counts as unknown, like a missing function.
    if (statusFunction (text, (int) sizeof text) <= 0)
        return "whip_state=unknown";

    return juce::String::fromUTF8 (text);
}
