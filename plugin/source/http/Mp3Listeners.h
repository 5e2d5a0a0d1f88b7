#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <poll.h>

/** Everybody listening to /stream. The HTTP server hands over each listener's
    socket once the reply header is out; the streaming thread hands over each
    batch of MP3 frames, and every listener gets the same bytes.

    A listener that fails is dropped in the same pass. One that is not writable
    misses the batch and is dropped on the maxStallCount-th such batch in a row;
    one that takes only part of a batch within writeBudgetMs is dropped, since
    the rest of that batch would never follow and its stream would lose the
    frame alignment. No listener holds the streaming thread longer than
    writeBudgetMs. */
class Mp3Listeners
{
public:
    static constexpr int writeBudgetMs = 20;
    static constexpr int maxStallCount = 128;

    // A listener whose phone has left the network sends neither FIN nor RST; with
    // a modest send buffer and a bound on unacknowledged data the kernel reports
    // it as failed within seconds instead of after the buffer fills.
    static constexpr int sendBufferBytes = 65536;
    static constexpr int userTimeoutMs = 10000;

    Mp3Listeners() = default;
    ~Mp3Listeners();

    /** Registers a listener whose reply header has been sent. */
    void add (std::unique_ptr<juce::StreamingSocket> socket);

    /** Writes one batch of MP3 frames to every listener (the fan-out). */
    void send (const std::vector<uint8_t>& batch);

    /** Closes and forgets every listener. */
    void closeAll();

    int count() const noexcept { return listenerCount.load(); }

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

    JUCE_DECLARE_NON_COPYABLE (Mp3Listeners)
};
