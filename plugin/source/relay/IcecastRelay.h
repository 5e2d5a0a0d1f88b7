#pragma once

#include <juce_core/juce_core.h>

#include "RelayConfig.h"
#include "RelayQueue.h"
#include "TlsOpenHelper.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

/** Relays the MP3 stream to an Icecast mount, as a source client (libshout),
    on a thread of its own.

    The streaming thread starts and stops it and hands it every batch of MP3
    frames that the LAN listeners get, through a bounded queue that never makes
    the streaming thread wait. Failures are retried with a back-off of 1 s up to
    30 s; an uplink too slow for the stream backs off from 5 s and never counts
    as stable, since a link that cannot carry the stream will not by the next
    second. Every wait of the relay thread notices a stop request within 50 ms,
    so stop() returns well inside the engine's shutdown bound; the one call that
    cannot be interrupted (libshout's own host lookup, for TLS) runs on a thread
    that a stop leaves behind. */
class IcecastRelay : private juce::Thread
{
public:
    enum class State
    {
        off,            // no relay.conf
        configError,    // relay.conf is there but wrong
        connecting,     // first attempt under way
        onAir,
        retrying,       // unreachable, dropped, stalled: waiting for the next attempt
        loginRefused    // wrong user or password, or the mount is taken
    };

    /** One reading of the relay, for the screen and the headless host. */
    struct Status
    {
        State state = State::off;
        juce::String target;    // host/mount
        juce::String reason;    // why it is retrying, or the configuration error
        juce::String warning;   // e.g. relay.conf readable by others
        int64_t attempts = 0;   // connection attempts since start
        int64_t framesIn = 0;   // frames the streaming thread handed over
        int64_t framesSent = 0;
        int64_t bytesSent = 0;
        int64_t framesDropped = 0;

        /** The screen's relay line: RELAY OFF, RELAY ON AIR host/mount,
            RELAY RETRYING (reason), RELAY LOGIN REFUSED, RELAY CONFIG ERROR: ... */
        juce::String describe() const;

        /** key=value fields for a status line; the line itself comes last, quoted. */
        juce::String toStatusFields() const;

        static const char* stateName (State) noexcept;
    };

    IcecastRelay();
    ~IcecastRelay() override;

    /** Streaming thread, at its start-up: reads relay.conf (RelayConfig::defaultFile)
        and, when it asks for a relay, starts sending. */
    void startFromDefaultFile (int sampleRate, int channels, int bitrateKbps);

    /** As above with a given configuration. */
    void start (const RelayConfig& config, int sampleRate, int channels, int bitrateKbps);

    /** Streaming thread: the MP3 frames just sent to the LAN listeners. Never
        blocks; while no relay runs it does nothing. */
    void push (const uint8_t* bytes, size_t size) noexcept;

    /** Closes the connection and ends the relay thread. Not from the relay thread. */
    void stop();

    Status getStatus() const;

    /** Timings the relay keeps to itself; the defaults are the product's. */
    struct Timing
    {
        int firstBackoffMs = 1000;
        int maxBackoffMs = 30000;
        int connectTimeoutMs = 10000;
        int stallTimeoutMs = 10000;
        int stableAfterMs = 10000;   // on air this long resets the back-off
        int slowUplinkBackoffMs = 5000;  // the least wait after an uplink too slow
    };

    void setTiming (const Timing& t) noexcept { timing = t; }

    static constexpr int queueFrames = 128;

private:
    friend struct TestSeams;

    struct Attempt;

    void run() override;
    void runSession (Attempt&, struct shout&);
    bool pause (int ms);
    void publish (State, const juce::String& reason);

    RelayQueue queue;
    RelayConfig config;
    Timing timing;
    int sampleRate = 0;
    int channels = 0;
    int bitrateKbps = 0;

    // Kept across attempts: it knows whether an open it left behind still
    // waits for the resolver.
    TlsOpenHelper tlsOpen;

    std::atomic<bool> running { false };
    std::atomic<int64_t> attempts { 0 };
    std::atomic<int64_t> framesSent { 0 };
    std::atomic<int64_t> bytesSent { 0 };

    // Runs at the start of every attempt when set, before the thread starts;
    // lets tests make attempts fail as a refused allocation or thread would.
    std::function<void()> beforeAttempt;

    mutable std::mutex statusLock;
    State state = State::off;
    juce::String reason;
    juce::String target;
    juce::String warning;

    JUCE_DECLARE_NON_COPYABLE (IcecastRelay)
    JUCE_DECLARE_NON_MOVEABLE (IcecastRelay)
};
