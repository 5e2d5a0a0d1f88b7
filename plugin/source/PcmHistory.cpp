/*
 * Appends samples to a store of twice the capacity, so the newest run stays contiguous and moves
 * only when the space runs out.
 */
#include "PcmHistory.h"

#include <algorithm>
#include <cstring>

PcmHistory::PcmHistory (int capacitySamples)
    : store ((size_t) std::max (0, capacitySamples) * 2, 0), capacity ((size_t) std::max (0, capacitySamples))
{
}

void PcmHistory::add (const int16_t* samples, int count) noexcept
{
    if (capacity == 0 || count <= 0)
        return;

    auto n = (size_t) count;

    if (n >= capacity)
    {
        samples += n - capacity;
        n = capacity;
        begin = end = 0;
    }

    if (end + n > store.size())
    {
        // With capacity 4, begin 3, end 7 and 2 new samples, keep is 2: samples 5 and 6 move down.
        const auto keep = std::min (end - begin, capacity - n);
        std::memmove (store.data(), store.data() + end - keep, keep * sizeof (int16_t));
        begin = 0;
        end = keep;
    }

    std::memcpy (store.data() + end, samples, n * sizeof (int16_t));
    end += n;

    if (end - begin > capacity)
        begin = end - capacity;
}
