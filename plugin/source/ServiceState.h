#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>

/** Whether port 3000 is served, and when it is not, why, in the words the
    headless host prints and the listen screen shows. The streaming thread
    writes it; the message thread and the headless host read it. Never
    touched by the audio thread. */
class ServiceState
{
public:
    /** The rates the 320 kbit/s MP3 lane takes: MPEG-1's, the only table with
        that bit rate. */
    static constexpr int streamRates[] = { 32000, 44100, 48000 };

    /** How long the streaming thread waits before it tries a taken port again. */
    static constexpr int portRetrySeconds = 3;

    /** A run begins: not served yet, for no reason worth telling. */
    void starting();

    /** The MP3 lane refused the format; the run ends. */
    void refusedFormat (int rate, int channels);

    /** The port could not be opened; holder as PortHolder::describe gives it. */
    void portUnavailable (int port, const juce::String& holder);

    /** The run failed with an exception or a persisting fault; it ends. */
    void failed();

    /** The port is served. */
    void ready();

    /** The run ended as asked (a restart, the plug-in going): not served, no reason. */
    void stopped();

    bool isReady() const noexcept { return served.load(); }

    /** Why the service is not up: empty while it is, and while it is only starting. */
    juce::String getReason() const;

    /** The reasons' words, one place for all of them. */
    static juce::String refusedFormatReason (int rate, int channels);
    static juce::String portReason (int port, const juce::String& holder);

private:
    void set (bool isServed, const juce::String& why);

    mutable std::mutex lock;
    juce::String reason; // guarded by lock
    std::atomic<bool> served { false };
};
