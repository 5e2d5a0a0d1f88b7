#include "HandoffRing.h"

#include <algorithm>

namespace
{
// Storage is read and written through relaxed atomic accesses: on overflow the
// writer may reuse slots that the reader is copying at that very moment. The
// reader notices (discardCount changed, or its index exchange fails) and throws
// the copy away, so the torn values are never used; the atomic accesses keep
// that overlap well defined.
inline void copyIn (int16_t* storage, const int16_t* src, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        std::atomic_ref<int16_t> (storage[i]).store (src[i], std::memory_order_relaxed);
}

inline void copyOut (int16_t* dest, int16_t* storage, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        dest[i] = std::atomic_ref<int16_t> (storage[i]).load (std::memory_order_relaxed);
}

inline int queuedBetween (int read, int write, int size) noexcept
{
    return write >= read ? write - read : write - read + size;
}
} // namespace

HandoffRing::HandoffRing (int capacity)
    : size (std::max (1, capacity)),
      storage ((size_t) size, 0)
{
}

int HandoffRing::numQueued() const noexcept
{
    return queuedBetween (readIndex.load(), writeIndex.load(), size);
}

// Overflow: the writer moves the read index itself, with a compare-and-exchange,
// so that it never waits for the reader. The reader publishes its progress with a
// compare-and-exchange as well; whichever side loses simply looks again. A discard
// is announced through discardCount before the read index moves, so a reader that
// copied while slots were being reused can tell and retry.
int HandoffRing::write (const int16_t* samples, int count, int channels) noexcept
{
    if (samples == nullptr || count <= 0)
        return 0;

    channels = std::max (1, channels);
    int discarded = 0;

    for (;;)
    {
        int read = readIndex.load();
        const int write = writeIndex.load();
        const int queued = queuedBetween (read, write, size);
        const int freeSpace = size - queued - 1;

        if (count <= freeSpace)
            break;

        const int excess = count - freeSpace;
        const int drop = std::min (((excess + channels - 1) / channels) * channels, queued);

        discardCount.fetch_add (1);

        if (readIndex.compare_exchange_strong (read, (read + drop) % size))
        {
            discarded = drop;
            break;
        }
    }

    const int read = readIndex.load();
    const int write = writeIndex.load();
    const int freeSpace = size - queuedBetween (read, write, size) - 1;
    const int n = count <= freeSpace ? count : (freeSpace / channels) * channels;

    if (n <= 0)
        return discarded;

    const int first = std::min (n, size - write);
    copyIn (storage.data() + write, samples, first);

    if (n > first)
        copyIn (storage.data(), samples + first, n - first);

    writeIndex.store ((write + n) % size);
    return discarded;
}

int HandoffRing::discardOldest (int count, int channels) noexcept
{
    if (count <= 0)
        return 0;

    channels = std::max (1, channels);

    for (;;)
    {
        int read = readIndex.load();
        const int queued = queuedBetween (read, writeIndex.load(), size);
        const int n = (std::min (count, queued) / channels) * channels;

        if (n <= 0)
            return 0;

        // Losing to a writer that discarded at the same moment just means
        // looking again at the new read index.
        if (readIndex.compare_exchange_strong (read, (read + n) % size))
            return n;
    }
}

int HandoffRing::readChunk (int16_t* dest, int capacity) noexcept
{
    if (dest == nullptr || capacity <= 0)
        return 0;

    // Each retry means the writer discarded during our copy; it only overflows once
    // per block, so a handful of attempts always suffices in practice.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const auto discards = discardCount.load();
        int read = readIndex.load();
        const int write = writeIndex.load();
        const int queued = queuedBetween (read, write, size);

        if (queued <= 0)
            return 0;

        const int n = std::min (queued, capacity);
        const int first = std::min (n, size - read);
        copyOut (dest, storage.data() + read, first);

        if (n > first)
            copyOut (dest + first, storage.data(), n - first);

        if (discardCount.load() != discards)
            continue;

        if (readIndex.compare_exchange_strong (read, (read + n) % size))
            return n;
    }

    return 0;
}
