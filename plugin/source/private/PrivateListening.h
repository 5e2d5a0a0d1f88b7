#pragma once

#include "PrivateSettings.h"

#include <juce_core/juce_core.h>

#include <mutex>

class HttpServer;

/** Private mode as the producer runs it: read from vorna.conf when the engine
    is made, turned on and off and given a new key from the listen screen,
    written back each time, and applied to the HTTP server at once.

    A file that cannot be read as settings keeps the service private, on a key
    that lives only as long as this engine: a file that was broken while it
    meant "private" must not open the stream to everyone. Its error is shown on
    the screen and the file is only rewritten when the producer changes a
    setting.

    Called from the message thread (the screen) and the headless host's command
    thread; one lock orders them. */
class PrivateListening
{
public:
    PrivateListening (HttpServer& server, juce::File settingsFile);

    bool isPrivate() const;

    /** The key as the QR code carries it; empty while private mode is off. */
    juce::String keyForCode() const;

    void setPrivate (bool on);

    /** A new key: every phone on the old one is dropped. */
    void newKey();

    /** The settings file's fault, or why it could not be written; empty when
        all is well. Never quotes the file. */
    juce::String getProblem() const;

    /** Set when the file holds the key and others may read it. */
    juce::String getWarning() const;

private:
    void applyAndSave();
    void applyToServer();

    HttpServer& server;
    const juce::File file;
    mutable std::mutex lock;
    PrivateSettings settings;
    juce::String problem;

    JUCE_DECLARE_NON_COPYABLE (PrivateListening)
};
