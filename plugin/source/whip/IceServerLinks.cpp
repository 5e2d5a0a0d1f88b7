/*
 * Turns the text of Link headers into a list of STUN and TURN servers. parse() runs a Reader, a
 * cursor over one header value, and has readLink() split off one link at a time into its target
 * and parameters; entryFrom() then decides whether that link names a usable server. When a link is
 * malformed the cursor stays where reading failed, and parse() moves it on with skipLink() so that
 * the next link still counts. The Reader only refers to the header text, which must outlive it.
 */
#include "IceServerLinks.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace
{
// Parameters stay in the order they were written, repeats included, because param() relies on
// finding the first.
struct Link
{
    std::string target;
    std::vector<std::pair<std::string, std::string>> params;   // names lowered
};

bool isTokenChar (char c) noexcept
{
    // RFC 9110's tchar.
    return std::isalnum ((unsigned char) c) || std::string_view ("!#$%&'*+-.^_`|~").find (c) != std::string_view::npos;
}

std::string lowered (std::string s)
{
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

class Reader
{
public:
    explicit Reader (const std::string& t) : text (t) {}

    // Compares with >= because skipLink() can leave the cursor one past the end, when a quoted
    // string breaks off after a backslash.
    bool atEnd() const noexcept { return at >= text.size(); }
    char peek() const noexcept  { return atEnd() ? '\0' : text[at]; }
    void skipSpace() noexcept   { while (! atEnd() && (text[at] == ' ' || text[at] == '\t')) ++at; }

    bool take (char c) noexcept
    {
        if (peek() != c)
            return false;

        ++at;
        return true;
    }

    /** Skips to just after the next comma outside quotes and angle brackets. */
    void skipLink() noexcept
    {
        bool quoted = false, angled = false;

        for (; ! atEnd(); ++at)
        {
            const char c = text[at];

            // Steps over the backslash here and the escaped character in the loop's own increment,
            // so an escaped quote does not end the string.
            if (quoted && c == '\\')             { ++at; continue; }
            if (c == '"' && ! angled)             quoted = ! quoted;
            else if (c == '<' && ! quoted)        angled = true;
            else if (c == '>' && ! quoted)        angled = false;
            else if (c == ',' && ! quoted && ! angled) { ++at; return; }
        }
    }

    std::optional<std::string> target()
    {
        if (! take ('<'))
            return std::nullopt;

        // Everything up to the bracket is taken as it stands, so commas and semicolons inside a
        // URL do not split the link.
        const auto close = text.find ('>', at);

        if (close == std::string::npos)
            return std::nullopt;

        auto t = text.substr (at, close - at);
        at = close + 1;
        return t;
    }

    std::string token()
    {
        const auto start = at;

        while (! atEnd() && isTokenChar (text[at]))
            ++at;

        return text.substr (start, at - start);
    }

    // Returns the text with its escapes resolved, or nothing when the closing quote is missing,
    // which is different from an empty string.
    std::optional<std::string> quoted()
    {
        if (! take ('"'))
            return std::nullopt;

        std::string out;

        while (! atEnd())
        {
            const char c = text[at++];

            if (c == '"')
                return out;

            if (c == '\\')
            {
                if (atEnd())
                    return std::nullopt;

                out += text[at++];
            }
            else
            {
                out += c;
            }
        }

        return std::nullopt;
    }

private:
    const std::string& text;
    size_t at = 0;
};

/** One link-value, or nothing when it is malformed; the reader then stands at
    the end of the link either way. */
std::optional<Link> readLink (Reader& r)
{
    r.skipSpace();
    auto target = r.target();

    if (! target)
        return std::nullopt;

    Link link { *target, {} };

    for (;;)
    {
        r.skipSpace();

        // The comma is consumed with the link it ends, so the next call starts on the following
        // link.
        if (r.atEnd() || r.take (','))
            return link;

        if (! r.take (';'))
            return std::nullopt;

        r.skipSpace();
        auto name = lowered (r.token());

        // A semicolon with no name after it spoils the whole link, even at its end.
        if (name.empty())
            return std::nullopt;

        r.skipSpace();
        // A parameter without an equals sign is kept with an empty value.
        std::string value;

        if (r.take ('='))
        {
            r.skipSpace();
            auto v = r.peek() == '"' ? r.quoted() : std::optional<std::string> (r.token());

            if (! v)
                return std::nullopt;

            value = *v;
        }

        link.params.emplace_back (std::move (name), std::move (value));
    }
}

// The name must be given in lower case, as readLink() stores it. The pointer is into the link and
// lives no longer than it.
const std::string* param (const Link& link, const char* name)
{
    for (const auto& [n, v] : link.params)
        if (n == name)
            return &v;   // the first occurrence counts

    return nullptr;
}

bool hasIceServerRel (const Link& link)
{
    const auto* rel = param (link, "rel");

    if (rel == nullptr)
        return false;

    size_t start = 0;
    const auto types = lowered (*rel);

    // Compares whole words: for "next ice-server" the first pass checks positions 0 to 4, the
    // second starts at 5, ends at 15 and matches. Doubled spaces only give empty words, which
    // match nothing.
    while (start <= types.size())
    {
        auto end = types.find_first_of (" \t", start);
        end = end == std::string::npos ? types.size() : end;

        if (types.compare (start, end - start, "ice-server") == 0)
            return true;

        start = end + 1;
    }

    return false;
}

bool isPrintable (const std::string& s)
{
    return std::all_of (s.begin(), s.end(), [] (unsigned char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<IceServerEntry> entryFrom (const Link& link)
{
    if (! hasIceServerRel (link) || link.target.empty() || link.target.size() > IceServerLinks::maxUrlLength
        || ! isPrintable (link.target))
        return std::nullopt;

    const auto scheme = lowered (link.target.substr (0, link.target.find (':')));
    const bool turn = scheme == "turn" || scheme == "turns";

    if (! turn && scheme != "stun" && scheme != "stuns")
        return std::nullopt;

    // Needs at least one character after the colon. A target without a colon is its own scheme and
    // fails here too: "stun" has 4 characters and "stun:" has 5, both within the limit of 4 + 1,
    // while "stun:a" passes with 6.
    if (link.target.size() <= scheme.size() + 1)
        return std::nullopt;

    // The scheme in the case ICE agents expect; the rest as the server wrote it.
    IceServerEntry entry { scheme + link.target.substr (scheme.size()), {}, {} };

    if (turn)
    {
        const auto* user = param (link, "username");
        const auto* credential = param (link, "credential");
        const auto* type = param (link, "credential-type");

        if (user == nullptr || credential == nullptr || user->empty() || credential->empty())
            return std::nullopt;

        // A missing credential-type is taken as a password.
        if (type != nullptr && lowered (*type) != "password")
            return std::nullopt;

        entry.username = *user;
        entry.credential = *credential;
    }

    return entry;
}
} // namespace

std::vector<IceServerEntry> IceServerLinks::parse (const std::vector<std::string>& values)
{
    std::vector<IceServerEntry> servers;

    for (const auto& value : values)
    {
        Reader r (value);

        // The limit counts usable servers over all header values together, not links read.
        while (! r.atEnd() && servers.size() < maxServers)
        {
            const auto link = readLink (r);

            if (! link)
            {
                // Moves at least one character on unless the text has ended, so a stray comma or
                // other bad input cannot hold the loop in place.
                r.skipLink();
                continue;
            }

            if (auto entry = entryFrom (*link))
                servers.push_back (std::move (*entry));
        }
    }

    return servers;
}
