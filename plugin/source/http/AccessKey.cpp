#include "http/AccessKey.h"

#include <cerrno>
#include <sys/random.h>

AccessKey AccessKey::random()
{
    Bytes b {};
    size_t got = 0;

    while (got < b.size())
    {
        const auto n = ::getrandom (b.data() + got, b.size() - got, 0);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return {};

        got += (size_t) n;
    }

    return AccessKey (b);
}

AccessKey AccessKey::fromHex (const char* text, size_t length)
{
    if (text == nullptr || length != hexDigits)
        return {};

    Bytes b {};

    for (size_t i = 0; i < hexDigits; ++i)
    {
        const char c = text[i];
        int nibble = 0;

        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else
            return {};

        b[i / 2] = (uint8_t) (b[i / 2] | (nibble << (i % 2 == 0 ? 4 : 0)));
    }

    return AccessKey (b);
}

AccessKey AccessKey::fromHex (const juce::String& text)
{
    return fromHex (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String AccessKey::toHex() const
{
    static constexpr const char* digits = "0123456789abcdef";
    char text[hexDigits];

    for (size_t i = 0; i < bytes; ++i)
    {
        text[2 * i] = digits[value[i] >> 4];
        text[2 * i + 1] = digits[value[i] & 0x0f];
    }

    return juce::String (text, hexDigits);
}
