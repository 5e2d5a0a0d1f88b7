#pragma once

#include "RelayQueue.h"
#include "core/Cancellation.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <vector>

struct shout;

/** The relay thread's work while on air: frames from the relay queue to the
    connected libshout handle, in batches, without ever blocking in a send,
    until the connection is lost, the server stalls, the uplink proves too slow
    for the stream (UplinkWatch) or a stop comes. */
class RelaySender
{
public:
    struct Result
    {
        bool stable = false;     // on air for the stable time, and not too slow
        bool tooSlow = false;
        juce::String reason;     // why it ended; empty when a stop ended it
    };

    /** The counters are the relay's own, kept across sessions. */
    RelaySender (shout& handle, RelayQueue& queue, std::atomic<int64_t>& framesSent, std::atomic<int64_t>& bytesSent);

    Result run (int stallTimeoutMs, int stableAfterMs, const StopCheck& shouldStop);

    /** libshout's own write queue is left to grow no further than this. */
    static constexpr int maxLibraryQueueBytes = 16 * 1024;

    /** Frames handed to libshout in one send. */
    static constexpr int batchFrames = 8;

private:
    shout& handle;
    RelayQueue& queue;
    std::atomic<int64_t>& framesSent;
    std::atomic<int64_t>& bytesSent;
    std::vector<uint8_t> batch;
};
