#include "HttpFailureReader.h"

#include <dlfcn.h>

HttpFailureReader::HttpFailureReader (const juce::String& bundlePath)
{
    juce::File file (bundlePath);

    if (file.isDirectory())
        file = file.getChildFile ("Contents/x86_64-linux").getChildFile (file.getFileNameWithoutExtension() + ".so");

    // RTLD_NOLOAD: the copy the VST3 host loaded, never a second one.
    module = ::dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);

    if (module != nullptr)
        countFunction = reinterpret_cast<int (*)()> (::dlsym (module, "vorna_http_failures"));
}

HttpFailureReader::~HttpFailureReader()
{
    if (module != nullptr)
        ::dlclose (module);
}

juce::String HttpFailureReader::read() const
{
    return "http_failures=" + (countFunction != nullptr ? juce::String (countFunction()) : juce::String ("unknown"));
}
