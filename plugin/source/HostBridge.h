#pragma once

class AudioStreamer;

/** The headless host's one way into the plug-in's objects. A VST3 host reaches
    a plug-in only through its factory, so the host looks these functions up by
    name in the loaded binary (every vorna_* export is in HostBridge.cpp). They
    read the one engine registered here: the most recently made one (a host runs
    one), for as long as it lives. While none is, they answer as for a plug-in
    that has made no engine yet. */
class HostBridge
{
public:
    /** Registers the engine for as long as this lives. Make it the engine's
        last member, so that it goes first: no reading is in progress, nor can
        start, once the engine's parts begin to go. */
    class Registration
    {
    public:
        explicit Registration (AudioStreamer& engine) noexcept;
        ~Registration();

        Registration (const Registration&) = delete;
        Registration& operator= (const Registration&) = delete;

    private:
        AudioStreamer& engine;
    };
};
