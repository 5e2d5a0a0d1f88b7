#pragma once

#include <cstddef>
#include <string>

/** The one source of secrets: peer ids and access keys. Whoever knows one can
    hang up a peer or listen, so each comes from the kernel's random source and
    none can be guessed from another. */

/** Fills out with random bytes; false when the kernel has none to give. */
bool fillRandom (unsigned char* out, std::size_t size) noexcept;

/** That many random bytes as lowercase hex, two characters a byte. Throws
    std::runtime_error when the kernel has no random source to give. */
std::string randomHex (std::size_t bytes);
