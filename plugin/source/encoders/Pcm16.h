#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

/** The one rule by which a float sample becomes a 16-bit stream sample: below
    -1.0 it is -32767; otherwise min(x, 1.0) x 32767, taken exactly (in double,
    where the product of a float and 32767 has no rounding error) and rounded
    to the nearest integer, ties to even. NaN becomes 0, and -32768 never occurs. */
struct Pcm16
{
    static int16_t from (float x) noexcept
    {
        if (x < -1.0f)
            return -32767;

        if (x != x)
            return 0;

        // nearbyint rounds half to even in the default rounding mode.
        return (int16_t) std::nearbyint ((double) std::min (x, 1.0f) * 32767.0);
    }
};
