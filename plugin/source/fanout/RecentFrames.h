#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/** The newest batches of whole frames a lane sent, at most maxSamples of audio
    and maxBytes in all, as one contiguous run of bytes: what a listener who
    joins is given at once, so that its player starts with a full buffer
    instead of building one up in real time and stuttering meanwhile.

    The space is taken once, by reserve; adding a batch copies it in and lets
    the oldest batches go, and allocates nothing. A batch that could never fit
    empties it, since what it keeps must run on, without a gap, into the next
    batch the lane sends. */
class RecentFrames
{
public:
    /** Takes the space and forgets every batch. maxBytes 0 keeps nothing. */
    void reserve (size_t maxBytes, int maxSamples);

    /** Forgets every batch; the space stays. */
    void clear() noexcept;

    /** Keeps a batch of whole frames holding this many samples per channel. */
    void add (const uint8_t* data, size_t size, int samples) noexcept;

    const uint8_t* data() const noexcept { return bytes.data() + begin; }
    size_t size() const noexcept { return end - begin; }
    int samples() const noexcept { return heldSamples; }

private:
    struct Batch
    {
        size_t size = 0;
        int samples = 0;
    };

    void dropOldest() noexcept;

    std::vector<uint8_t> bytes; // twice maxBytes, so that moving the kept ones down is rare
    size_t begin = 0, end = 0;
    std::vector<Batch> batches; // a ring of the kept batches, oldest at first
    size_t first = 0, count = 0;
    size_t maxBytes = 0;
    int maxSamples = 0;
    int heldSamples = 0;
};
