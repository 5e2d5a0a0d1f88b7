/*
 * Packs each Opus packet into an RTP redundant audio payload (RFC 2198) together with copies of
 * recent ones, so a receiver can fill a loss from a later packet. wrap() picks the stored packets
 * that still qualify, writes headers, old blocks and the new packet, then stores that packet for
 * later calls. The returned reference is to a buffer the next call overwrites.
 */
#include "webrtc/RedEncoder.h"

#include <algorithm>
#include <cstring>

RedEncoder::RedEncoder (int opusPayloadType, int d)
    : opusType ((uint8_t) (opusPayloadType & 0x7f)), distance (std::clamp (d, 0, maxDistance))
{
    for (auto& e : earlier)
        e.bytes.reserve (maxBlock);

    payload.reserve (maxPayload + 1500);
}

const std::vector<uint8_t>& RedEncoder::wrap (const uint8_t* opus, int size, uint32_t timestamp)
{
    const auto primarySize = (size_t) std::max (size, 0);

    // The earlier blocks this payload carries, nearest first, while they fit.
    const Earlier* chosen[maxDistance] {};
    uint32_t offsets[maxDistance] {};
    int count = 0;
    size_t used = 1 + primarySize;

    for (int i = 0; i < distance; ++i)
    {
        const auto& e = earlier[(size_t) i];
        // A stored timestamp later than this one wraps to a huge offset, which the upper limits
        // below refuse.
        const auto offset = timestamp - e.timestamp; // wraps as RTP time does

        bool fresh = e.kept && offset > 0 && offset <= (uint32_t) distance * samplesPerPacket && offset <= maxOffset
                     && ! e.bytes.empty() && e.bytes.size() <= maxBlock && used + 4 + e.bytes.size() <= maxPayload;

        for (int j = 0; j < count && fresh; ++j)
            fresh = offsets[j] != offset;

        // A skipped block doesn't end the search: a smaller, older one may still fit.
        if (! fresh)
            continue;

        chosen[count] = &e;
        offsets[count++] = offset;
        used += 4 + e.bytes.size();
    }

    // Oldest first, as they were played.
    if (count == 2 && offsets[0] < offsets[1])
    {
        std::swap (chosen[0], chosen[1]);
        std::swap (offsets[0], offsets[1]);
    }

    payload.resize (used);
    auto* out = payload.data();

    for (int i = 0; i < count; ++i)
    {
        // Offset takes 14 bits and length 10: offset 960 with length 300 gives bytes 15, 1, 44.
        const auto length = (uint32_t) chosen[i]->bytes.size();
        *out++ = (uint8_t) (0x80 | opusType);
        *out++ = (uint8_t) (offsets[i] >> 6);
        *out++ = (uint8_t) (((offsets[i] & 0x3f) << 2) | (length >> 8));
        *out++ = (uint8_t) length;
    }

    *out++ = opusType;

    for (int i = 0; i < count; ++i)
    {
        std::memcpy (out, chosen[i]->bytes.data(), chosen[i]->bytes.size());
        out += chosen[i]->bytes.size();
    }

    if (primarySize > 0)
        std::memcpy (out, opus, primarySize);

    // This packet becomes the nearest earlier one. Moving the vectors keeps
    // their space, so none is allocated once both have held a packet.
    if (distance > 0)
    {
        std::rotate (earlier.begin(), earlier.end() - 1, earlier.end());
        auto& newest = earlier[0];
        // An oversized packet still takes its slot, but empty, so it is never repeated.
        newest.kept = primarySize <= maxBlock;
        newest.timestamp = timestamp;
        newest.bytes.assign (opus, opus + (newest.kept ? primarySize : 0));
    }

    return payload;
}
