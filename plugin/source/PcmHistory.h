#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/** The newest interleaved samples the streaming thread took from the ring, up
    to a fixed number, kept in one contiguous run: what the lossless lane's
    encoder, started over for a first listener, encodes before the live audio,
    so that the listener's player starts with a second in hand instead of
    building it up in real time and stuttering meanwhile.

    The space is taken once, by the constructor; adding copies, and only moves
    the kept samples down when the space runs out (once every capacity
    samples), never allocating. */
class PcmHistory
{
public:
    explicit PcmHistory (int capacitySamples);

    void add (const int16_t* samples, int count) noexcept;
    void clear() noexcept { begin = end = 0; }

    const int16_t* data() const noexcept { return store.data() + begin; }
    int size() const noexcept { return (int) (end - begin); }

private:
    std::vector<int16_t> store; // twice the capacity
    size_t capacity = 0, begin = 0, end = 0;
};
