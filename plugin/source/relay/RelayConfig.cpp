#include "RelayConfig.h"

namespace
{
bool isHostName (const juce::String& h)
{
    if (h.isEmpty() || h.length() > 253 || h.startsWithChar ('.') || h.startsWithChar ('-'))
        return false;

    return h.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-");
}

bool isMountChar (juce::juce_wchar c) noexcept
{
    // Printable ASCII without what would end or confuse a request line.
    return c > 0x20 && c < 0x7f && c != '?' && c != '#' && c != '"' && c != '\\' && c != '%';
}
} // namespace

juce::File RelayConfig::defaultFile()
{
    return KeyValueFile::inConfigFolder ("relay.conf");
}

RelayConfig RelayConfig::failed (const juce::String& why)
{
    RelayConfig c;
    c.error = why;
    return c;
}

const juce::StringArray& RelayConfig::fileKeys()
{
    static const juce::StringArray keys { "url", "user", "password", "whip_url", "whip_token", "whip_ca" };
    return keys;
}

RelayConfig RelayConfig::load (const juce::File& file)
{
    const auto read = KeyValueFile::load (file, "relay.conf", fileKeys());

    if (! read.isPresent())
        return {};

    auto config = read.hasError() ? failed (read.getError()) : from (read);

    // As ssh does for keys: a password that others can read is no secret.
    if (read.isOpenToOthers())
        config.warning = "relay.conf is readable by others: chmod 600 " + file.getFileName();

    return config;
}

RelayConfig RelayConfig::parse (const void* data, size_t size)
{
    const auto read = KeyValueFile::parse (data, size, "relay.conf", fileKeys());
    return read.hasError() ? failed (read.getError()) : from (read);
}

RelayConfig RelayConfig::from (const KeyValueFile& read)
{
    const auto* url = read.find ("url");
    const auto* user = read.find ("user");
    const auto* password = read.find ("password");

    // A file that only sets up WHIP asks for no Icecast relay.
    if (url == nullptr && user == nullptr && password == nullptr && read.find ("whip_url") != nullptr)
        return {};

    if (url == nullptr)
        return failed ("url is missing");

    if (password == nullptr)
        return failed ("password is missing");

    RelayConfig c;
    c.password = password->value;

    if (user != nullptr)
        c.user = user->value;

    if (c.user.containsChar (':'))
        return failed ("user must not contain ':'");

    if (! c.parseUrl (url->value))
        return failed (c.error);

    c.enabled = true;
    return c;
}

bool RelayConfig::parseUrl (const juce::String& url)
{
    const auto lower = url.toLowerCase();
    juce::String rest;

    if (lower.startsWith ("icecast://"))
    {
        tls = false;
        rest = url.substring (10);
    }
    else if (lower.startsWith ("icecast+tls://"))
    {
        tls = true;
        rest = url.substring (14);
    }
    else
    {
        error = "url must start with icecast:// or icecast+tls://";
        return false;
    }

    const int slash = rest.indexOfChar ('/');
    const auto authority = slash < 0 ? rest : rest.substring (0, slash);
    mount = slash < 0 ? juce::String() : rest.substring (slash);

    if (authority.containsChar ('@'))
    {
        error = "url must not hold a user or password: use the user and password keys";
        return false;
    }

    juce::String portText;

    if (authority.startsWithChar ('['))
    {
        const int close = authority.indexOfChar (']');

        if (close < 0)
        {
            error = "url has an unclosed [ in its host";
            return false;
        }

        host = authority.substring (1, close);

        if (host.isEmpty() || ! host.containsOnly ("0123456789abcdefABCDEF:."))
        {
            error = "url has a bad IPv6 address";
            return false;
        }

        const auto after = authority.substring (close + 1);

        if (after.isNotEmpty())
        {
            if (! after.startsWithChar (':'))
            {
                error = "url has text after its IPv6 address";
                return false;
            }

            portText = after.substring (1);

            if (portText.isEmpty())
            {
                error = "url has an empty port";
                return false;
            }
        }
    }
    else
    {
        const int colon = authority.indexOfChar (':');
        host = colon < 0 ? authority : authority.substring (0, colon);

        if (colon >= 0)
        {
            portText = authority.substring (colon + 1);

            if (portText.isEmpty())
            {
                error = "url has an empty port";
                return false;
            }
        }

        if (host.isEmpty())
        {
            error = "url has no host";
            return false;
        }

        if (! isHostName (host))
        {
            error = "url has a bad host name";
            return false;
        }
    }

    if (portText.isNotEmpty())
    {
        if (! portText.containsOnly ("0123456789"))
        {
            error = "url port is not a number";
            return false;
        }

        const auto value = portText.length() > 6 ? (juce::int64) 1 << 40 : portText.getLargeIntValue();

        if (value < 1 || value > 65535)
        {
            error = "url port is out of range (1-65535)";
            return false;
        }

        port = (int) value;
    }
    else
    {
        port = defaultPort;
    }

    if (mount.length() < 2)
    {
        error = "url has no mount (icecast://host:port/mount)";
        return false;
    }

    if (mount.length() > 256)
    {
        error = "url mount is too long";
        return false;
    }

    for (auto p = mount.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isMountChar (*p))
        {
            error = "url mount has a character that is not allowed";
            return false;
        }

    return true;
}

juce::String RelayConfig::describeTarget() const
{
    return (host.containsChar (':') ? "[" + host + "]" : host) + mount;
}
