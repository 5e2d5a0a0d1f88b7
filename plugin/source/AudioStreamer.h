#pragma once

#include <juce_core/juce_core.h>

#include "HandoffRing.h"
#include "PcmHistory.h"
#include "HostBridge.h"
#include "ServiceState.h"
#include "encoders/FlacStreamEncoder.h"
#include "private/PrivateListening.h"
#include "encoders/Mp3Encoder.h"
#include "encoders/OpusStreamEncoder.h"
#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "webrtc/WebRtcStreamer.h"
#include "relay/IcecastRelay.h"
#include "whip/StreamerWhipPeer.h"
#include "whip/WhipClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** The streaming engine: drains the hand-off ring, encodes MP3 (and Opus while
    a WebRTC phone is connected, FLAC while a lossless listener is) and feeds
    every listener.

    The audio thread hands its blocks over through a HandoffRing: it never
    waits, and when this thread falls behind the oldest whole frames give way.
*/
class AudioStreamer : public juce::Thread
{
public:
    AudioStreamer();
    ~AudioStreamer() override;

    void run() override;

    /** Stops the streaming thread and everything it started. Never call it from
        the streaming thread itself. */
    void shutdown();

    /** The stream format of the next run. Only while the thread is stopped. */
    void setFormat (int rate, int channels) noexcept;
    int getSampleRate() const noexcept { return sampleRate.load(); }
    int getNumChannels() const noexcept { return numChannels.load(); }

    /** Replaces the ring with an empty one of the given capacity in samples.
        Only while the streaming thread is stopped and no block is being pushed. */
    void createRing (int capacity);

    /** The hand-off ring; null before the first createRing. */
    const HandoffRing* getRing() const noexcept { return ring.get(); }

    /** The audio thread's one call per block: queues count interleaved samples
        (see HandoffRing::write) and wakes the streaming thread. Allocation-free;
        the wake-up is its only lock. Nothing happens before the first createRing. */
    void write (const int16_t* samples, int count, int channels) noexcept;

    /** Reader side (streaming thread, or a test standing in for it): copies up to
        capacity queued samples into dest and returns how many were taken. */
    int readChunk (int16_t* dest, int capacity) noexcept;

    int getNumQueued() const noexcept;

    /** True while port 3000 is served. */
    bool isListening() const noexcept { return listening.load(); }

    /** Whether the service is up, and why not when it is not. */
    const ServiceState& getServiceState() const noexcept { return service; }

    /** MP3 and lossless listeners plus connected WebRTC phones: whoever hears
        the stream. */
    int getListenerCount() const noexcept;

    /** The host's transport as /position reports it; the processor keeps a
        reference and publishes into it from the audio thread. */
    PlayheadState& getTransport() noexcept { return httpServer.getTransport(); }

    /** Samples skipped to bring listeners back to live after a stall. */
    int64_t getBacklogSamplesDropped() const noexcept { return backlogSamplesDropped.load(); }

    /** Passes that failed with an exception since the thread started. */
    int getFailedPasses() const noexcept { return failedPasses.load(); }

    Listeners& getMp3Listeners() noexcept { return mp3Listeners; }
    Listeners& getFlacListeners() noexcept { return flacListeners; }
    WebRtcStreamer& getWebRtc() noexcept { return webRtc; }
    HttpServer& getHttpServer() noexcept { return httpServer; }
    PrivateListening& getPrivateListening() noexcept { return privateListening; }

    static constexpr int httpPort = 3000;
    static constexpr int mp3BitrateKbps = 320;

    // A backlog longer than maxBacklogMs at a pass is cut to the newest
    // backlogKeptMs; normal operation queues one host block at most.
    static constexpr int maxBacklogMs = 500;
    static constexpr int backlogKeptMs = 100;

    // A pass that throws is retried after a pause; this many in a row mean the
    // failure is not passing, and the thread ends so that the screen says so.
    static constexpr int maxFailedPassesInARow = 50;

    /** The Icecast relay, fed with every batch the LAN listeners get. */
    const IcecastRelay& getRelay() const noexcept { return relay; }

    /** The WHIP client, publishing through the outgoing WebRTC peer. */
    const WhipClient& getWhip() const noexcept { return whip; }

private:
    friend struct TestSeams;

    void streamLoop (int rate, int channels);

    /** Opens port 3000, trying again while it is taken; false only when the
        thread is asked to exit first. */
    bool openPort (HttpServer::Format format);

    // A stop request is seen within this while the port is waited for.
    static constexpr int kRetrySliceMs = 50;

    /** Encodes the history into out, for a first lossless listener, keeping
        the newest whole frames up to Listeners::maxRecentBytes; returns the
        samples per channel they hold. */
    int encodeFlacHistory (const PcmHistory& history, int channels, std::vector<uint8_t>& out, std::vector<size_t>& frameEnds);

    // A host that delivered nothing this long has paused.
    static constexpr juce::uint32 historyGapMs = 200;

    std::unique_ptr<HandoffRing> ring;
    WebRtcStreamer webRtc;
    OpusStreamEncoder opus;
    Mp3Encoder mp3;
    Listeners mp3Listeners;
    FlacStreamEncoder flac;
    Listeners flacListeners;
    HttpServer httpServer { mp3Listeners, &webRtc, &flacListeners };
    PrivateListening privateListening { httpServer, PrivateSettings::defaultFile() };
    IcecastRelay relay;
    StreamerWhipPeer whipPeer { webRtc };
    WhipClient whip { whipPeer };
    std::atomic<bool> listening { false };
    ServiceState service;
    std::atomic<int> sampleRate { 0 };
    std::atomic<int> numChannels { 0 };
    std::atomic<int64_t> backlogSamplesDropped { 0 };
    std::atomic<int> failedPasses { 0 };

    // Runs at the start of every pass when set, before the thread starts; lets
    // tests make passes fail.
    std::function<void()> beforePass;

    // Runs once port 3000 is served, before the relay starts, when set; lets
    // tests make the start fail as a refused allocation or thread would.
    std::function<void()> beforeRelayStart;

    // Last, so that the headless host's readings end before anything goes.
    HostBridge hostBridge { *this };

    JUCE_DECLARE_NON_COPYABLE (AudioStreamer)
    JUCE_DECLARE_NON_MOVEABLE (AudioStreamer)
};
