#pragma once

#include <juce_core/juce_core.h>

#include "encoders/Mp3Encoder.h"
#include "encoders/OpusStreamEncoder.h"
#include "http/HttpServer.h"
#include "http/Mp3Listeners.h"
#include "webrtc/WebRtcStreamer.h"
#include "relay/IcecastRelay.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/** The streaming engine: drains the hand-off ring, encodes MP3 (and Opus while
    a WebRTC phone is connected) and feeds every listener.

    The hand-off ring is single-writer (the audio thread) and single-reader (this
    thread). When the reader falls behind, the writer discards the oldest whole
    frames itself, so it never waits and never drops the newest block.
*/
class AudioStreamer : public juce::Thread
{
public:
    /** Index record of the hand-off ring. Both indices stay in 0 ... size - 1;
        read == write means empty, so at most size - 1 samples are queued. */
    struct Fifo
    {
        explicit Fifo (int bufferSize) noexcept : size (bufferSize) {}

        int numQueued() const noexcept;

        const int size;
        std::atomic<int> readIndex { 0 };
        std::atomic<int> writeIndex { 0 };

        // Bumped by the writer before every overflow discard. The reader copies
        // optimistically and retries when a discard may have overwritten what it
        // copied (see readChunk).
        std::atomic<uint32_t> discardCount { 0 };
    };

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

    /** The ring's index record; null before the first createRing. */
    const Fifo* getFifo() const noexcept { return fifo.get(); }

    /** Writer side (audio thread): queues count interleaved samples, dropping the
        oldest whole frames when they do not fit. Lock-free and allocation-free.
        Returns how many queued samples were discarded to make room. */
    int pushSamples (const int16_t* samples, int count, int channels) noexcept;

    /** Reader side (streaming thread): copies up to capacity queued samples into
        dest and returns how many were taken. */
    int readChunk (int16_t* dest, int capacity) noexcept;

    /** Reader side: drops up to count of the oldest queued samples, in whole
        frames, and returns how many went. */
    int discardOldest (int count) noexcept;

    int getNumQueued() const noexcept;

    /** True while port 3000 is served. */
    bool isListening() const noexcept { return listening.load(); }

    /** MP3 listeners plus connected WebRTC phones: whoever hears the stream. */
    int getListenerCount() const noexcept;

    /** The host's transport, for /position (audio thread; atomic stores only). */
    void publishTransport (bool playing, double seconds) noexcept { httpServer.setTransport (playing, seconds); }

    /** Samples skipped to bring listeners back to live after a stall. */
    int64_t getBacklogSamplesDropped() const noexcept { return backlogSamplesDropped.load(); }

    /** Passes that failed with an exception since the thread started. */
    int getFailedPasses() const noexcept { return failedPasses.load(); }

    Mp3Listeners& getMp3Listeners() noexcept { return mp3Listeners; }
    WebRtcStreamer& getWebRtc() noexcept { return webRtc; }
    HttpServer& getHttpServer() noexcept { return httpServer; }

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

private:
    friend struct TestSeams;

    void streamLoop (int rate, int channels);

    std::unique_ptr<Fifo> fifo;
    std::vector<int16_t> ring;
    WebRtcStreamer webRtc;
    OpusStreamEncoder opus;
    Mp3Encoder mp3;
    Mp3Listeners mp3Listeners;
    HttpServer httpServer { mp3Listeners, &webRtc };
    IcecastRelay relay;
    std::atomic<bool> listening { false };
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

    JUCE_DECLARE_NON_COPYABLE (AudioStreamer)
    JUCE_DECLARE_NON_MOVEABLE (AudioStreamer)
};
