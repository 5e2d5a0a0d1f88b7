#include "RelayConfig.h"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});

    // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
    const auto base = juce::File::isAbsolutePath (xdg)
                          ? juce::File (xdg)
                          : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".config");

    return base.getChildFile ("vorna").getChildFile ("relay.conf");
}

RelayConfig RelayConfig::failed (const juce::String& why)
{
    RelayConfig c;
    c.error = why;
    return c;
}

RelayConfig RelayConfig::load (const juce::File& file)
{
    const auto path = file.getFullPathName();
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);

    if (fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};

        return failed ("relay.conf cannot be read (" + juce::String (std::strerror (errno)) + ")");
    }

    struct stat st {};
    const bool statted = ::fstat (fd, &st) == 0;

    if (! statted || ! S_ISREG (st.st_mode))
    {
        ::close (fd);
        return failed ("relay.conf is not a regular file");
    }

    if ((size_t) st.st_size > maxFileBytes)
    {
        ::close (fd);
        return failed ("relay.conf is too large (more than " + juce::String ((int) (maxFileBytes / 1024)) + " KiB)");
    }

    // One byte more than allowed tells a file that grew since fstat.
    std::vector<char> bytes (maxFileBytes + 1);
    size_t got = 0;

    while (got < bytes.size())
    {
        const auto n = ::read (fd, bytes.data() + got, bytes.size() - got);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        got += (size_t) n;
    }

    ::close (fd);

    if (got > maxFileBytes)
        return failed ("relay.conf is too large (more than " + juce::String ((int) (maxFileBytes / 1024)) + " KiB)");

    auto config = parse (bytes.data(), got);

    // As ssh does for keys: a password that others can read is no secret.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        config.warning = "relay.conf is readable by others: chmod 600 " + file.getFileName();

    return config;
}

RelayConfig RelayConfig::parse (const void* data, size_t size)
{
    if (size > maxFileBytes)
        return failed ("relay.conf is too large (more than " + juce::String ((int) (maxFileBytes / 1024)) + " KiB)");

    const auto* bytes = static_cast<const char*> (data);

    for (size_t i = 0; i < size; ++i)
        if (bytes[i] == 0)
            return failed ("relay.conf is not a text file");

    if (size > 0 && ! juce::CharPointer_UTF8::isValidString (bytes, (int) size))
        return failed ("relay.conf is not a text file");

    const auto text = juce::String::fromUTF8 (bytes, (int) size);
    auto lines = juce::StringArray::fromLines (text);

    RelayConfig c;
    juce::String url;
    bool haveUrl = false, haveUser = false, havePassword = false;

    for (int i = 0; i < lines.size(); ++i)
    {
        const int lineNumber = i + 1;
        const auto line = lines[i].trim();

        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        for (auto p = line.getCharPointer(); ! p.isEmpty(); ++p)
            if (juce::CharacterFunctions::isWhitespace (*p) ? (*p != ' ' && *p != '\t') : (*p < 0x20 || *p == 0x7f))
                return failed ("control character on line " + juce::String (lineNumber));

        const int eq = line.indexOfChar ('=');

        if (eq < 0)
            return failed ("line " + juce::String (lineNumber) + " is not 'key = value'");

        const auto key = line.substring (0, eq).trim();
        const auto value = line.substring (eq + 1).trim();

        bool* seen = nullptr;

        if (key == "url")            seen = &haveUrl;
        else if (key == "user")      seen = &haveUser;
        else if (key == "password")  seen = &havePassword;
        else
        {
            // Not even a short plain word is named: a line holding only a
            // password (base64 ends in '=') reads as a key, and what the
            // screen shows, a photo of the studio may show too.
            return failed ("unknown key on line " + juce::String (lineNumber));
        }

        if (*seen)
            return failed (key + " is given twice (line " + juce::String (lineNumber) + ")");

        *seen = true;

        if (value.isEmpty())
            return failed (key + " is empty (line " + juce::String (lineNumber) + ")");

        if (key == "url")            url = value;
        else if (key == "user")      c.user = value;
        else                         c.password = value;
    }

    if (! haveUrl)
        return failed ("url is missing");

    if (! havePassword)
        return failed ("password is missing");

    if (c.user.containsChar (':'))
        return failed ("user must not contain ':'");

    if (! c.parseUrl (url))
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
