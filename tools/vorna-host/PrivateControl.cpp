#include "PrivateControl.h"

PrivateControl::PrivateControl (const PluginBinary& binary)
    : keyFunction (binary.find<int (char*, int)> ("vorna_private_key")),
      setFunction (binary.find<int (int)> ("vorna_private_set")),
      newKeyFunction (binary.find<int()> ("vorna_private_new_key"))
{
}

juce::String PrivateControl::key() const
{
    char text[64] = {};
    return keyFunction != nullptr && keyFunction (text, (int) sizeof (text)) > 0 ? juce::String (text) : juce::String();
}

bool PrivateControl::waitForEngine (int timeoutMs) const
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    char text[64] = {};

    while (keyFunction != nullptr && keyFunction (text, (int) sizeof (text)) < 0)
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;

        juce::Thread::sleep (10);
    }

    return keyFunction != nullptr;
}

bool PrivateControl::setPrivate (bool on) const
{
    return setFunction != nullptr && setFunction (on ? 1 : 0) != 0;
}

bool PrivateControl::newKey() const
{
    return newKeyFunction != nullptr && newKeyFunction() != 0;
}
