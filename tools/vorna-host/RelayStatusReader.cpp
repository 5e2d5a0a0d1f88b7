#include "RelayStatusReader.h"

#include <dlfcn.h>

RelayStatusReader::RelayStatusReader (const juce::String& bundlePath)
{
    juce::File file (bundlePath);

    if (file.isDirectory())
        file = file.getChildFile ("Contents/x86_64-linux").getChildFile (file.getFileNameWithoutExtension() + ".so");

    // RTLD_NOLOAD: the copy the VST3 host loaded, never a second one.
    module = ::dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);

    if (module != nullptr)
        statusFunction = reinterpret_cast<int (*) (char*, int)> (::dlsym (module, "vorna_relay_status"));
}

RelayStatusReader::~RelayStatusReader()
{
    if (module != nullptr)
        ::dlclose (module);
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
