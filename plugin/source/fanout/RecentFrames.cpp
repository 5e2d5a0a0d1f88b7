#include "fanout/RecentFrames.h"

#include <cstring>

namespace
{
// A batch holds at least one frame; a second of the shortest frames a lane
// makes (1152 samples at 48 kHz is 42 of them) fits with room to spare.
constexpr size_t maxBatches = 256;
} // namespace

void RecentFrames::reserve (size_t bytesAtMost, int samplesAtMost)
{
    maxBytes = bytesAtMost;
    maxSamples = samplesAtMost;
    bytes.assign (2 * maxBytes, 0);
    batches.assign (maxBytes > 0 ? maxBatches : 0, {});
    clear();
}

void RecentFrames::clear() noexcept
{
    begin = end = 0;
    first = count = 0;
    heldSamples = 0;
}

void RecentFrames::dropOldest() noexcept
{
    const auto& oldest = batches[first];
    begin += oldest.size;
    heldSamples -= oldest.samples;
    first = (first + 1) % batches.size();
    --count;

    if (count == 0)
        begin = end = 0;
}

void RecentFrames::add (const uint8_t* data, size_t size, int samples) noexcept
{
    if (maxBytes == 0 || size == 0)
        return;

    if (size > maxBytes || samples > maxSamples)
    {
        clear();
        return;
    }

    while (count > 0 && (this->size() + size > maxBytes || heldSamples + samples > maxSamples || count == batches.size()))
        dropOldest();

    if (end + size > bytes.size())
    {
        std::memmove (bytes.data(), bytes.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }

    std::memcpy (bytes.data() + end, data, size);
    end += size;
    batches[(first + count) % batches.size()] = { size, samples };
    ++count;
    heldSamples += samples;
}
