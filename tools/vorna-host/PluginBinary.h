#pragma once

#include <juce_core/juce_core.h>

/** The hosted plug-in's binary, already loaded by the VST3 host, opened once
    more to look functions up in it by name: the plug-in exports a few for this
    host (the vorna_* functions), as a VST3 host reaches a plug-in's objects no
    other way. In the shape of juce::DynamicLibrary (open, find a symbol,
    close), but it opens only the copy already loaded, never a second one. */
class PluginBinary
{
public:
    /** bundlePath: the loaded VST3 bundle, or its shared object. Open it after
        the plug-in is loaded: only an already loaded binary is looked at. */
    explicit PluginBinary (const juce::String& bundlePath);
    ~PluginBinary();

    bool isOpen() const noexcept { return handle != nullptr; }

    /** The exported function of that name, or null (no such function, or the
        binary is not loaded). */
    template <typename Function>
    Function* find (const char* name) const noexcept
    {
        return reinterpret_cast<Function*> (findSymbol (name));
    }

    void close();

private:
    void* findSymbol (const char* name) const noexcept;

    void* handle = nullptr;

    JUCE_DECLARE_NON_COPYABLE (PluginBinary)
};
