#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

/** The bounded hand-off of MP3 frames from the streaming thread to the relay.

    Single producer (the streaming thread), single consumer (the relay thread).
    The producer never waits: when the queue is full it discards the oldest
    whole frames itself, by moving the read position with a compare-and-exchange,
    and counts them. The consumer copies a frame first and then claims it with a
    compare-and-exchange of its own; when that fails the producer discarded the
    frame meanwhile (and may have overwritten it), so the copy is thrown away.
    Positions are 64-bit sequence numbers that never wrap, so a claim cannot
    succeed against a position that went round the ring.

    A write to an eventfd wakes the consumer: no lock is shared with the producer. */
class RelayQueue
{
public:
    /** The largest frame of a constant 320 kbit/s MPEG-1 Layer III stream is
        1441 bytes (at 32000 Hz, padded). */
    static constexpr int maxFrameBytes = 1536;

    RelayQueue();
    ~RelayQueue();

    /** Allocates room for the given number of frames and empties the queue.
        Only while neither side uses it. */
    void allocate (int capacityFrames);

    /** Producer: queues every whole MP3 frame in the given bytes, discarding the
        oldest queued frames when there is no room. Never blocks, never allocates. */
    void pushFrames (const uint8_t* bytes, size_t size) noexcept;

    /** Consumer: copies the oldest frame into dest (maxFrameBytes) and returns its
        size, or 0 when the queue is empty. */
    int popFrame (uint8_t* dest) noexcept;

    /** Consumer: discards everything queued and returns how many frames went. */
    int discardAll() noexcept;

    /** Consumer: sleeps until a frame is pushed, wake() is called or timeoutMs pass. */
    void waitForFrames (int timeoutMs) noexcept;

    /** Any thread: ends a waitForFrames at once. */
    void wake() noexcept;

    int getNumQueued() const noexcept;
    int getCapacity() const noexcept { return capacity; }

    int64_t getFramesPushed() const noexcept  { return framesPushed.load(); }
    int64_t getFramesDropped() const noexcept { return framesDropped.load(); }

    RelayQueue (const RelayQueue&) = delete;
    RelayQueue& operator= (const RelayQueue&) = delete;

private:
    void pushFrame (const uint8_t* frame, int size) noexcept;

    static constexpr int wordsPerSlot = maxFrameBytes / 8;

    int capacity = 0;
    std::unique_ptr<uint64_t[]> words;
    std::unique_ptr<std::atomic<int>[]> sizes;

    std::atomic<uint64_t> readSeq { 0 };
    std::atomic<uint64_t> writeSeq { 0 };

    std::atomic<int64_t> framesPushed { 0 };
    std::atomic<int64_t> framesDropped { 0 };

    int wakeFd = -1;
};
