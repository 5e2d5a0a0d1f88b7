#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** A QR code symbol (libqrencode, 8-bit mode, error correction level M, the
    smallest version that holds the text), as a square of dark and light
    modules without its quiet zone. */
class QrCode
{
public:
    QrCode() = default;

    /** The symbol of the text's UTF-8 bytes; an empty code when it cannot be made. */
    static QrCode encode (const juce::String& text);

    bool isEmpty() const noexcept { return size == 0; }

    /** Modules per side, quiet zone not included. */
    int getSize() const noexcept { return size; }

    /** False outside the symbol, so the quiet zone reads as light. */
    bool isDark (int x, int y) const noexcept;

    /** The modules that a quiet zone of the given width widens the symbol to. */
    int sizeWithQuietZone (int quietZone) const noexcept { return size + 2 * quietZone; }

    /** The code for a terminal with a dark background: two rows of modules per
        line in UTF-8 half blocks, the quiet zone included, the light modules
        drawn and the dark ones left to the background. */
    juce::StringArray toHalfBlocks (int quietZone) const;

    /** The width of the quiet zone that scanners need around a code. */
    static constexpr int standardQuietZone = 4;

private:
    int size = 0;
    std::vector<uint8_t> modules; // row by row, 1 = dark
};
