#include "core/QuotedField.h"

#include <cstdint>
#include <cstdio>

namespace
{
// The code must be at most 0xffff: then the escape is six characters plus the terminator, which
// the eight bytes hold.
void appendEscape (std::string& out, uint32_t code)
{
    char hex[8];
    std::snprintf (hex, sizeof hex, "\\u%04x", (unsigned) code);
    out += hex;
}

/** The length of the UTF-8 sequence at p (1 to 4) and its code point, or 0
    when the bytes there are not UTF-8. */
int decode (const unsigned char* p, const unsigned char* end, uint32_t& code)
{
    const unsigned c = *p;
    int more = 0;
    uint32_t least = 0;

    if (c < 0x80)                { code = c; return 1; }
    if ((c & 0xe0) == 0xc0)      { more = 1; code = c & 0x1f; least = 0x80; }
    else if ((c & 0xf0) == 0xe0) { more = 2; code = c & 0x0f; least = 0x800; }
    else if ((c & 0xf8) == 0xf0) { more = 3; code = c & 0x07; least = 0x10000; }
    else return 0;

    if (end - p <= more)
        return 0;

    for (int i = 1; i <= more; ++i)
    {
        if ((p[i] & 0xc0) != 0x80)
            return 0;

        code = (code << 6) | (p[i] & 0x3f);
    }

    // Refuses overlong forms, values past Unicode's end and surrogates: c0 80 decodes to 0, below
    // the 0x80 that a two-byte form must reach.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;

    return more + 1;
}
} // namespace

std::string QuotedField::quote (const std::string& utf8)
{
    std::string out;
    out.reserve (utf8.size() + 2);
    out += '"';

    const auto* p = reinterpret_cast<const unsigned char*> (utf8.data());
    const auto* end = p + utf8.size();

    while (p < end)
    {
        uint32_t code = 0;
        const int length = decode (p, end, code);

        if (length == 0)
        {
            appendEscape (out, 0xfffd);
            ++p;
            continue;
        }

        switch (code)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029)
                    appendEscape (out, code);
                else
                    out.append (reinterpret_cast<const char*> (p), (size_t) length);
        }

        p += length;
    }

    out += '"';
    return out;
}
