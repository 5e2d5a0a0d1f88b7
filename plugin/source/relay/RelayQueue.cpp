#include "RelayQueue.h"

#include "encoders/Mp3Encoder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{
// The consumer may read a slot while the producer reuses it after a discard; the
// claim that follows tells, and the copy is dropped. Relaxed atomic accesses keep
// that overlap well defined.
void copyIn (uint64_t* slot, const uint8_t* src, int size) noexcept
{
    const int whole = size / 8;

    for (int i = 0; i < whole; ++i)
    {
        uint64_t w;
        std::memcpy (&w, src + i * 8, 8);
        std::atomic_ref<uint64_t> (slot[i]).store (w, std::memory_order_relaxed);
    }

    if (const int rest = size - whole * 8; rest > 0)
    {
        uint64_t w = 0;
        std::memcpy (&w, src + whole * 8, (size_t) rest);
        std::atomic_ref<uint64_t> (slot[whole]).store (w, std::memory_order_relaxed);
    }
}

void copyOut (uint8_t* dest, uint64_t* slot, int size) noexcept
{
    const int words = (size + 7) / 8;

    for (int i = 0; i < words; ++i)
    {
        const uint64_t w = std::atomic_ref<uint64_t> (slot[i]).load (std::memory_order_relaxed);
        std::memcpy (dest + i * 8, &w, (size_t) std::min (8, size - i * 8));
    }
}
} // namespace

RelayQueue::RelayQueue() = default;

RelayQueue::~RelayQueue()
{
    if (wakeFd >= 0)
        ::close (wakeFd);
}

void RelayQueue::allocate (int capacityFrames)
{
    // Made here, not at construction: a plug-in that is only scanned, or runs
    // without a relay, opens no descriptor for it.
    if (wakeFd < 0)
        wakeFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

    capacityFrames = std::max (2, capacityFrames);

    if (capacityFrames != capacity)
    {
        words = std::make_unique<uint64_t[]> ((size_t) capacityFrames * wordsPerSlot);
        sizes = std::make_unique<std::atomic<int>[]> ((size_t) capacityFrames);
        capacity = capacityFrames;
    }

    readSeq.store (writeSeq.load());
}

int RelayQueue::getNumQueued() const noexcept
{
    return (int) (writeSeq.load() - readSeq.load());
}

void RelayQueue::pushFrames (const uint8_t* bytes, size_t size) noexcept
{
    if (bytes == nullptr || capacity <= 0)
        return;

    size_t pos = 0;

    while (size - pos >= 4)
    {
        const int frame = Mp3Encoder::frameSizeAt (bytes + pos);

        // The encoder hands out whole frames only; anything else is not relayed.
        if (frame <= 0 || (size_t) frame > size - pos)
            break;

        pushFrame (bytes + pos, frame);
        pos += (size_t) frame;
    }

    if (wakeFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write (wakeFd, &one, sizeof one);
    }
}

void RelayQueue::pushFrame (const uint8_t* frame, int size) noexcept
{
    if (size > maxFrameBytes)
    {
        framesDropped.fetch_add (1);
        return;
    }

    const uint64_t w = writeSeq.load();

    for (;;)
    {
        uint64_t r = readSeq.load();

        if (w - r < (uint64_t) capacity)
            break;

        if (readSeq.compare_exchange_strong (r, r + 1))
            framesDropped.fetch_add (1);
    }

    const auto slot = (size_t) (w % (uint64_t) capacity);
    copyIn (words.get() + slot * wordsPerSlot, frame, size);
    sizes[slot].store (size, std::memory_order_relaxed);
    writeSeq.store (w + 1);
    framesPushed.fetch_add (1);
}

int RelayQueue::popFrame (uint8_t* dest) noexcept
{
    if (capacity <= 0 || dest == nullptr)
        return 0;

    for (;;)
    {
        uint64_t r = readSeq.load();

        if (r == writeSeq.load())
            return 0;

        const auto slot = (size_t) (r % (uint64_t) capacity);
        const int size = std::clamp (sizes[slot].load (std::memory_order_relaxed), 0, maxFrameBytes);
        copyOut (dest, words.get() + slot * wordsPerSlot, size);

        if (readSeq.compare_exchange_strong (r, r + 1))
            return size;
    }
}

int RelayQueue::discardAll() noexcept
{
    for (;;)
    {
        uint64_t r = readSeq.load();
        const uint64_t w = writeSeq.load();

        if (r == w)
            return 0;

        if (readSeq.compare_exchange_strong (r, w))
        {
            framesDropped.fetch_add ((int64_t) (w - r));
            return (int) (w - r);
        }
    }
}

void RelayQueue::waitForFrames (int timeoutMs) noexcept
{
    if (wakeFd < 0)
        return;

    pollfd p { wakeFd, POLLIN, 0 };

    if (::poll (&p, 1, std::max (0, timeoutMs)) > 0)
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read (wakeFd, &count, sizeof count);
    }
}

void RelayQueue::wake() noexcept
{
    if (wakeFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write (wakeFd, &one, sizeof one);
    }
}
