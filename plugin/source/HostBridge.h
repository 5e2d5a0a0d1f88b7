#pragma once

class AudioStreamer;

/** The headless host's one way into the plug-in's objects. A VST3 host reaches
    a plug-in only through its factory, so the host looks functions up by name
    in the loaded binary: every vorna_* export is in HostBridge.cpp. They read
    the one engine registered here, the most recently made one (a host runs
    one), for as long as it lives; while none is, they answer as for a plug-in
    that has made no engine yet.

    An engine registers itself for as long as its HostBridge lives. Make it the
    engine's last member, so that it goes first: once the engine's parts begin
    to go, no reading is in progress nor can start. */
class HostBridge
{
public:
    explicit HostBridge (AudioStreamer& engine) noexcept;
    ~HostBridge();

    HostBridge (const HostBridge&) = delete;
    HostBridge& operator= (const HostBridge&) = delete;

private:
    AudioStreamer& engine;
};
