/*
 * Holds a handle on the already loaded binary and resolves names through it; without a handle,
 * each lookup gives null.
 */
#include "PluginBinary.h"

#include <dlfcn.h>

PluginBinary::PluginBinary (const juce::String& bundlePath)
{
    juce::File file (bundlePath);

    // A bundle directory X.vst3 becomes X.vst3/Contents/x86_64-linux/X.so; any other path is used
    // as it is.
    if (file.isDirectory())
        file = file.getChildFile ("Contents/x86_64-linux").getChildFile (file.getFileNameWithoutExtension() + ".so");

    // RTLD_NOLOAD: the copy the VST3 host loaded, never a second one.
    handle = ::dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
}

PluginBinary::~PluginBinary()
{
    close();
}

void PluginBinary::close()
{
    if (handle != nullptr)
        ::dlclose (handle);

    // Cleared so that the destructor does not release the handle again after an explicit close().
    handle = nullptr;
}

void* PluginBinary::findSymbol (const char* name) const noexcept
{
    return handle != nullptr ? ::dlsym (handle, name) : nullptr;
}
