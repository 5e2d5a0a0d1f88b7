#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

/** The hand-off ring between the audio thread and the streaming thread: 16-bit
    interleaved samples, one writer and one reader.

    The writer never waits. When the reader has fallen behind, the writer itself
    discards the oldest whole frames to make room, so a block from the host is
    never lost and never split; a block larger than the whole ring keeps its first
    whole frames. The reader copies optimistically and throws its copy away when a
    discard may have reused the slots it was reading.

    Both indices stay in 0 ... capacity - 1; read == write means empty, so at most
    capacity - 1 samples are queued.
*/
class HandoffRing
{
public:
    /** Storage for capacity samples (at least one), allocated here and never again. */
    explicit HandoffRing (int capacity);

    int getCapacity() const noexcept { return size; }

    /** Writer side (audio thread): queues count interleaved samples of frames of
        the given width, dropping the oldest whole frames when they do not fit.
        Lock-free and allocation-free. Returns how many queued samples were
        discarded to make room. */
    int write (const int16_t* samples, int count, int channels) noexcept;

    /** Reader side: copies up to capacity queued samples into dest and returns
        how many were taken (0 when the writer kept overrunning the copy). */
    int readChunk (int16_t* dest, int capacity) noexcept;

    /** Reader side: drops up to count of the oldest queued samples, in whole
        frames of the given width, and returns how many went. */
    int discardOldest (int count, int channels) noexcept;

    int numQueued() const noexcept;

private:
    friend struct TestSeams;

    const int size;
    std::vector<int16_t> storage;
    std::atomic<int> readIndex { 0 };
    std::atomic<int> writeIndex { 0 };

    // Bumped by the writer before every overflow discard, so that a reader whose
    // copy overlapped a discard can tell.
    std::atomic<uint32_t> discardCount { 0 };

    HandoffRing (const HandoffRing&) = delete;
    HandoffRing& operator= (const HandoffRing&) = delete;
};
