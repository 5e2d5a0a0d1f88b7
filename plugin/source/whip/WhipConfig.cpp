/*
 * Turns the whip_ keys of relay.conf into a WhipConfig that is off, failed or enabled. Both load
 * and parse read the text through KeyValueFile with the relay's key list, then hand it to from,
 * which checks the URL, the token and the CA file in that order and stops at the first fault. A
 * fault gives a new object with nothing but its error, so no half-read value goes along. The
 * enabled flag is set last, after the checks.
 */
#include "WhipConfig.h"

#include "relay/RelayConfig.h"

namespace
{
bool isUrlChar (juce::juce_wchar c) noexcept
{
    // Printable ASCII without what would end or confuse a request line.
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>';
}
} // namespace

WhipConfig WhipConfig::failed (const juce::String& why)
{
    WhipConfig c;
    c.error = why;
    return c;
}

WhipConfig WhipConfig::load (const juce::File& relayConf)
{
    const auto read = KeyValueFile::load (relayConf, "relay.conf", RelayConfig::fileKeys());

    // A file broken as a whole is named by the relay's line already; which of
    // its keys it meant cannot be told.
    if (! read.isPresent() || read.hasError())
        return {};

    return from (read);
}

WhipConfig WhipConfig::parse (const void* data, size_t size)
{
    const auto read = KeyValueFile::parse (data, size, "relay.conf", RelayConfig::fileKeys());
    return read.hasError() ? WhipConfig() : from (read);
}

WhipConfig WhipConfig::from (const KeyValueFile& read)
{
    const auto* url = read.find ("whip_url");
    const auto* token = read.find ("whip_token");
    const auto* ca = read.find ("whip_ca");

    // A token or CA without a URL is an error; with none of the three keys WHIP is simply off.
    if (url == nullptr)
        return (token != nullptr || ca != nullptr) ? failed ("whip_url is missing") : WhipConfig();

    WhipConfig c;

    if (! c.parseUrl (url->value))
        return failed (c.error);

    if (token != nullptr)
    {
        c.token = token->value;

        // It goes into a header line as it is.
        for (auto p = c.token.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p <= 0x20 || *p >= 0x7f)
                return failed ("whip_token must be printable ASCII without spaces");
    }

    if (ca != nullptr)
    {
        // juce::File expects an absolute path, so a relative one goes through inConfigFolder
        // first.
        const juce::File file (juce::File::isAbsolutePath (ca->value) ? juce::File (ca->value)
                                                                      : KeyValueFile::inConfigFolder (ca->value));

        if (! file.existsAsFile() || ! file.hasReadAccess())
            return failed ("whip_ca cannot be read");

        c.caFile = file.getFullPathName();
    }

    c.enabled = true;
    return c;
}

bool WhipConfig::parseUrl (const juce::String& text)
{
    if (! text.toLowerCase().startsWith ("https://"))
    {
        error = "whip_url must start with https://";
        return false;
    }

    if (text.length() > 2048)
    {
        error = "whip_url is too long";
        return false;
    }

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isUrlChar (*p))
        {
            error = "whip_url has a character that is not allowed";
            return false;
        }

    // 8 is the length of the scheme checked above. The authority ends at the first of / ? #, so
    // host:8443/whip gives host:8443.
    const auto rest = text.substring (8);
    const auto end = rest.indexOfAnyOf ("/?#");
    const auto authority = end < 0 ? rest : rest.substring (0, end);

    if (authority.containsChar ('@'))
    {
        error = "whip_url must not hold a user or password: use whip_token";
        return false;
    }

    // Only a colon after the last bracket starts a port, as a bracketed IPv6 host has colons of
    // its own. For host:8443 close is -1 and colon 4; with neither sign both are -1 and there is
    // no port.
    const auto close = authority.lastIndexOfChar (']');
    const auto colon = authority.lastIndexOfChar (':');
    const bool hasPort = colon > close;
    const auto host = hasPort ? authority.substring (0, colon) : authority;
    const auto port = hasPort ? authority.substring (colon + 1) : juce::String();

    if (host.isEmpty() || host == "[]")
    {
        error = "whip_url has no host";
        return false;
    }

    // The length is tested before getIntValue, so at most five digits are converted and the int
    // cannot overflow.
    if (hasPort && (port.isEmpty() || ! port.containsOnly ("0123456789") || port.length() > 5
                    || port.getIntValue() < 1 || port.getIntValue() > 65535))
    {
        error = "whip_url has a bad port";
        return false;
    }

    url = text;
    target = authority;
    return true;
}
