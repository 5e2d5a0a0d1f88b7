#include "QrCode.h"

#include <qrencode.h>

#include <memory>

QrCode QrCode::encode (const juce::String& text)
{
    QrCode code;
    const auto utf8 = text.toStdString();

    if (utf8.empty())
        return code;

    // Level M survives a smudge or the screen's reflection and still keeps a
    // LAN address URL at version 3 (29 modules), big modules on a small window.
    std::unique_ptr<QRcode, decltype (&QRcode_free)> symbol (
        QRcode_encodeData ((int) utf8.size(), reinterpret_cast<const unsigned char*> (utf8.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);

    if (symbol == nullptr || symbol->width <= 0)
        return code;

    code.size = symbol->width;
    code.modules.resize ((size_t) code.size * (size_t) code.size);

    for (size_t i = 0; i < code.modules.size(); ++i)
        code.modules[i] = (symbol->data[i] & 1) != 0 ? 1 : 0; // bit 0 is the module's colour

    return code;
}

bool QrCode::isDark (int x, int y) const noexcept
{
    if (x < 0 || y < 0 || x >= size || y >= size)
        return false;

    return modules[(size_t) y * (size_t) size + (size_t) x] != 0;
}

juce::StringArray QrCode::toHalfBlocks (int quietZone) const
{
    juce::StringArray lines;

    if (isEmpty())
        return lines;

    const int q = juce::jmax (0, quietZone);
    const int side = sizeWithQuietZone (q);

    // Terminals are dark: the light modules are what gets printed, and the
    // terminal's own background is the dark ones.
    auto lit = [&] (int x, int y) { return y < side && ! isDark (x - q, y - q); };

    for (int y = 0; y < side; y += 2)
    {
        juce::String line;

        for (int x = 0; x < side; ++x)
        {
            const bool top = lit (x, y);
            const bool bottom = lit (x, y + 1);

            if (top && bottom)  line << juce::String::charToString ((juce::juce_wchar) 0x2588); // FULL BLOCK
            else if (top)       line << juce::String::charToString ((juce::juce_wchar) 0x2580); // UPPER HALF BLOCK
            else if (bottom)    line << juce::String::charToString ((juce::juce_wchar) 0x2584); // LOWER HALF BLOCK
            else                line << " ";
        }

        lines.add (line);
    }

    return lines;
}
