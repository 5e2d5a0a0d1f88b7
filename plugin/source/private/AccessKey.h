#pragma once

#include "core/SameBytes.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

/** The listening key of private mode: 128 random bits, written as 32
    lowercase hex digits wherever it travels (the settings file, the QR code's
    fragment, a request's Authorization header or key parameter). */
class AccessKey
{
public:
    static constexpr size_t bytes = 16;
    static constexpr size_t hexDigits = 2 * bytes;

    using Bytes = std::array<uint8_t, bytes>;

    /** All zero: matches only an all-zero key, which random() never makes in
        practice; use isSet() to tell a key that was never given. */
    AccessKey() = default;
    explicit AccessKey (const Bytes& b) : value (b), set (true) {}

    /** 128 bits from the kernel's random source (fillRandom); an unset key when
        the pool cannot give them, which the caller must refuse to use. */
    static AccessKey random();

    /** Exactly 32 lowercase hex digits, nothing before or after; anything else
        (upper case, percent escapes, another length) gives an unset key. */
    static AccessKey fromHex (const char* text, size_t length);
    static AccessKey fromHex (const juce::String& text);

    bool isSet() const noexcept { return set; }
    juce::String toHex() const;

    /** Equal keys, in a time that depends on neither key's bytes: every byte
        is compared, so that a guesser learns nothing from how long a refusal
        took (how many leading bytes were right). */
    bool matches (const AccessKey& other) const noexcept { return set && other.set && sameBytes (value, other.value, bytes); }

private:
    Bytes value {};
    bool set = false;
};
