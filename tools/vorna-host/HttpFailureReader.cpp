#include "HttpFailureReader.h"

HttpFailureReader::HttpFailureReader (const PluginBinary& binary)
    : countFunction (binary.find<int()> ("vorna_http_failures"))
{
}

juce::String HttpFailureReader::read() const
{
    return "http_failures=" + (countFunction != nullptr ? juce::String (countFunction()) : juce::String ("unknown"));
}
