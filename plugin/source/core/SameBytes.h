#pragma once

#include <cstddef>
#include <cstdint>

/** Whether the first count bytes of a and b are equal, in a time that depends
    on neither's bytes: every byte is read and no branch or exit depends on what
    was read, so that a guesser of a secret learns nothing from how long a
    refusal took (how many leading bytes were right). a and b: anything
    indexable by 0..count-1 whose elements convert to bytes. */
template <typename A, typename B>
bool sameBytes (const A& a, const B& b, std::size_t count) noexcept
{
    unsigned difference = 0;

    for (std::size_t i = 0; i < count; ++i)
        difference |= (unsigned) (uint8_t) (a[i] ^ b[i]);

    // Turned into a bool without a branch on the value's bits.
    return ((difference - 1u) >> 8) & 1u;
}
