#pragma once

#include "core/AccessGeneration.h"
#include "fanout/RecentFrames.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <poll.h>

/** Everybody listening on one lane of the stream: the MP3 lane (/stream) and
    the lossless lane (/stream.flac) are two of these, owned by the engine.
    The HTTP server hands over each listener's socket once the reply's head
    (and the lane's stream header, if its format has one) is out; the
    streaming thread hands over each batch of encoded frames, and every
    listener gets the same bytes. A batch holds whole frames only, so a
    listener joins, and stays, on a frame boundary.

    A listener that fails is dropped in the same pass. One that is not writable
    misses the batch and is dropped on the maxStallCount-th such batch in a row;
    one that takes only part of a batch within writeBudgetMs is dropped, since
    the rest of that batch would never follow and its stream would lose the
    frame alignment. No listener holds the streaming thread longer than
    writeBudgetMs.

    A lane that keeps its recent frames (keepRecentFrames; the lossless lane
    does) writes them to a listener as it joins, under the lane's lock, so that
    the next batch follows the last of them: no frame twice, none missing. A
    listener that cannot take them all within writeBudgetMs is dropped, as
    one that takes part of a batch is. They are forgotten when the last
    listener goes (the encoder starts over for the next one) and with the
    stream header.

    Whoever stops the server closes every lane (closeAll): a listener kept
    across a restart would get frames of the new format under the old one's
    header, and would keep the host muted. */
class Listeners
{
public:
    static constexpr int writeBudgetMs = 20;
    static constexpr int maxStallCount = 128;

    // A listener whose phone has left the network sends neither FIN nor RST; with
    // a modest send buffer and a bound on unacknowledged data the kernel reports
    // it as failed within seconds instead of after the buffer fills.
    static constexpr int sendBufferBytes = 65536;
    static constexpr int userTimeoutMs = 10000;

    Listeners() = default;
    ~Listeners();

    /** Registers a listener whose reply header has been sent, and whose key
        was checked under that generation. One checked before the last drop
        (closeAll with a later generation) is closed instead: false. */
    bool add (std::unique_ptr<juce::StreamingSocket> socket, AccessGeneration checkedAt = uncheckedAccess);

    /** Writes one batch of whole frames to every listener (the fan-out). */
    void send (const std::vector<uint8_t>& batch) { send (batch, 0); }

    /** The same, for a lane that keeps its recent frames: the batch holds
        this many samples per channel. */
    void send (const std::vector<uint8_t>& batch, int samples);

    /** Makes the lane keep its newest frames, at most maxSamples of audio and
        maxBytes, for each listener who joins; takes the space at once. Only
        while the server is stopped. */
    void keepRecentFrames (size_t maxBytes, int maxSamples);

    /** The most a joining listener is given at once: what its send buffer
        (sendBufferBytes, which the kernel doubles for its own bookkeeping)
        takes without waiting for the player, so that the burst never holds
        the lane's lock for long. */
    static constexpr size_t maxRecentBytes = 96 * 1024;

    /** Closes and forgets every listener; from now on, a listener checked
        before generation admitFrom is refused (0 keeps who may join as is). */
    void closeAll (AccessGeneration admitFrom = 0);

    int count() const noexcept { return listenerCount.load(); }

    /** The listeners connected from this address. */
    int countFrom (const juce::String& address);

    /** What a player of this lane must read before any frame (FLAC's "fLaC"
        marker and metadata blocks); empty for a format that has none (MP3),
        and for a lane whose encoder could not be made. It is fixed by the
        stream's format, so the streaming thread sets it for each run while
        the server is stopped, and the workers only read it. */
    void setStreamHeader (std::vector<uint8_t> bytes);

    const std::vector<uint8_t>& streamHeader() const noexcept { return header; }

private:
    friend struct TestSeams;

    struct Listener
    {
        std::unique_ptr<juce::StreamingSocket> socket;
        int stallCount = 0;
    };

    std::mutex lock;
    std::vector<Listener> listeners;
    AccessGeneration firstAdmitted = 0; // raised by closeAll, under the lock
    std::vector<pollfd> readiness; // one entry per listener, filled for each batch
    std::atomic<int> listenerCount { 0 };
    std::vector<uint8_t> header;
    RecentFrames recent; // under lock

    JUCE_DECLARE_NON_COPYABLE (Listeners)
};
