#include "PrivateControl.h"

#include <dlfcn.h>

PrivateControl::PrivateControl (const juce::String& bundlePath)
{
    juce::File file (bundlePath);

    if (file.isDirectory())
        file = file.getChildFile ("Contents/x86_64-linux").getChildFile (file.getFileNameWithoutExtension() + ".so");

    // RTLD_NOLOAD: the copy the VST3 host loaded, never a second one.
    module = ::dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);

    if (module != nullptr)
    {
        keyFunction = reinterpret_cast<int (*) (char*, int)> (::dlsym (module, "vorna_private_key"));
        setFunction = reinterpret_cast<int (*) (int)> (::dlsym (module, "vorna_private_set"));
        newKeyFunction = reinterpret_cast<int (*)()> (::dlsym (module, "vorna_private_new_key"));
    }
}

PrivateControl::~PrivateControl()
{
    if (module != nullptr)
        ::dlclose (module);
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
