#pragma once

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

    /** Registers a listener whose reply header has been sent. */
    void add (std::unique_ptr<juce::StreamingSocket> socket);

    /** Writes one batch of whole frames to every listener (the fan-out). */
    void send (const std::vector<uint8_t>& batch);

    /** Closes and forgets every listener. */
    void closeAll();

    int count() const noexcept { return listenerCount.load(); }

    /** The listeners connected from this address. */
    int countFrom (const juce::String& address);

    /** What a player of this lane must read before any frame (FLAC's "fLaC"
        marker and metadata blocks); empty for a format that has none (MP3),
        and for a lane whose encoder could not be made. It is fixed by the
        stream's format, so the streaming thread sets it for each run while
        the server is stopped, and the workers only read it. */
    void setStreamHeader (std::vector<uint8_t> bytes) { header = std::move (bytes); }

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
    std::vector<pollfd> readiness; // one entry per listener, filled for each batch
    std::atomic<int> listenerCount { 0 };
    std::vector<uint8_t> header;

    JUCE_DECLARE_NON_COPYABLE (Listeners)
};
