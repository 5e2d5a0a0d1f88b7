#pragma once

#include <juce_core/juce_core.h>

#include "HttpServer.h"
#include "Mp3Encoder.h"
#include "OpusStreamEncoder.h"
#include "WebRtcStreamer.h"
#include "relay/IcecastRelay.h" // relay

#include <atomic>
#include <cstdint>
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

    /** Replaces the ring with an empty one of the given capacity in samples.
        Only while the streaming thread is stopped and no block is being pushed. */
    void createRing (int capacity);

    /** Writer side (audio thread): queues count interleaved samples, dropping the
        oldest whole frames when they do not fit. Lock-free and allocation-free.
        Returns how many queued samples were discarded to make room. */
    int pushSamples (const int16_t* samples, int count, int channels) noexcept;

    /** Reader side (streaming thread): copies up to capacity queued samples into
        dest and returns how many were taken. */
    int readChunk (int16_t* dest, int capacity) noexcept;

    int getNumQueued() const noexcept;

    /** Reader side: drops up to count of the oldest queued samples, in whole
        frames, and returns how many went. */
    int discardOldest (int count) noexcept;

    /** Samples skipped to bring listeners back to live after a stall. */
    int64_t getBacklogSamplesDropped() const noexcept { return backlogSamplesDropped.load(); }

    std::unique_ptr<Fifo> fifo;
    std::vector<int16_t> ring;
    WebRtcStreamer webRtc;
    OpusStreamEncoder opus;
    Mp3Encoder mp3;
    HttpServer httpServer;
    const int mp3BitrateKbps = 320;
    std::atomic<bool> listening { false };
    std::atomic<int> sampleRate { 0 };
    std::atomic<int> numChannels { 0 };

    static constexpr int httpPort = 3000;

    /** Writes one batch of MP3 frames to every registered listener, dropping the
        ones that failed, stalled too long or could not take the whole batch. No
        listener holds the streaming thread longer than listenerWriteBudgetMs. */
    void fanOut (const std::vector<uint8_t>& batch);

    // A backlog longer than maxBacklogMs at a pass is cut to the newest
    // backlogKeptMs; normal operation queues one host block at most.
    static constexpr int maxBacklogMs = 500;
    static constexpr int backlogKeptMs = 100;

    static constexpr int listenerWriteBudgetMs = 20;
    static constexpr int maxStallCount = 128;

    /** The Icecast relay, fed with every batch the LAN listeners get. */
    const IcecastRelay& getRelay() const noexcept { return relay; } // relay

private:
    std::atomic<int64_t> backlogSamplesDropped { 0 };
    IcecastRelay relay; // relay

    JUCE_DECLARE_NON_COPYABLE (AudioStreamer)
    JUCE_DECLARE_NON_MOVEABLE (AudioStreamer)
};
