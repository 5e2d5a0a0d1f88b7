#include "http/guards/OriginGuard.h"
#include "http/routes/WhepEndpoint.h"
#include "http/server/HttpReply.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

namespace
{
// Everything that streams (and so mutes the speakers), answers an offer,
// follows the session, or takes a listener's note. One line a route.
constexpr const char* kGuarded[] = { "/stream", "/stream.mp3", "/stream.flac", "/webrtc/offer", WhepEndpoint::path,
                                     "/position", "/notes" };

juce::String systemHostName()
{
    char name[256] = {};
    return ::gethostname (name, sizeof (name) - 1) == 0 ? juce::String (name) : juce::String();
}

juce::String normalName (juce::String name)
{
    name = name.toLowerCase();
    return name.endsWithChar ('.') ? name.dropLastCharacters (1) : name;
}

/** The host of an authority ("host", "host:port", "[v6]", "[v6]:port"), in
    lower case and without a trailing dot; brackets are kept off. */
juce::String hostOf (const juce::String& authority)
{
    if (authority.startsWithChar ('['))
    {
        const int close = authority.indexOfChar (']');
        return close > 0 ? authority.substring (1, close).toLowerCase() : juce::String();
    }

    return normalName (authority.upToFirstOccurrenceOf (":", false, false));
}

bool isIpv4 (const juce::String& host, in_addr& out)
{
    return ::inet_pton (AF_INET, host.toRawUTF8(), &out) == 1;
}

bool isIpv6 (const juce::String& host, in6_addr& out)
{
    return ::inet_pton (AF_INET6, host.toRawUTF8(), &out) == 1;
}

bool isLanV4 (const in_addr& a)
{
    const uint32_t v = ntohl (a.s_addr);
    return (v >> 24) == 10 || (v >> 24) == 127 || (v >> 20) == (172u << 4 | 1u) // 172.16/12
        || (v >> 16) == (192u << 8 | 168u) || (v >> 16) == (169u << 8 | 254u);
}

bool isLanV6 (const in6_addr& a)
{
    const auto* b = a.s6_addr;

    if (IN6_IS_ADDR_V4MAPPED (&a))
    {
        in_addr v4;
        std::memcpy (&v4.s_addr, b + 12, 4);
        return isLanV4 (v4);
    }

    return IN6_IS_ADDR_LOOPBACK (&a) || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // fe80::/10
        || (b[0] & 0xfe) == 0xfc;                                                // fc00::/7
}
} // namespace

OriginGuard::OriginGuard (const KeyGuard& k, juce::String name)
    : keys (k), hostName (normalName (name.isNotEmpty() ? name : systemHostName()))
{
}

void OriginGuard::addGuardsTo (HttpRoutes& routes)
{
    for (const auto* path : kGuarded)
    {
        routes.guard ({}, path, [this] (HttpRoutes::Handler route) -> HttpRoutes::Handler
        {
            return [this, route = std::move (route)] (HttpRoutes::Exchange& exchange)
            {
                // A browser's preflight is answered as ever: it carries no
                // credentials and lets nothing be read; the request it asks
                // for is judged when it comes.
                if (exchange.getRequest().getMethod() != "OPTIONS" && ! admits (exchange.getRequest()))
                {
                    exchange.send (refusalReply());
                    return;
                }

                route (exchange);
            };
        });
    }
}

bool OriginGuard::admits (const HttpRequest& request) const
{
    const bool carriesKey = keys.isPrivate() && keys.admits (request);
    return admits (request.getProvenance(), carriesKey);
}

bool OriginGuard::admitsHost (const HttpRequest& request) const
{
    const auto& p = request.getProvenance();

    if (request.getMethod() == "OPTIONS" || ! p.hasHost || p.host.isEmpty() || isOwnHost (p.host))
        return true;

    return keys.isPrivate() && keys.admits (request);
}

bool OriginGuard::admits (const HttpRequest::Provenance& p, bool carriesKey) const
{
    if (carriesKey)
        return true;

    // An empty Host names no server, as HTTP/1.0's missing one.
    if (p.hasHost && p.host.isNotEmpty() && ! isOwnHost (p.host))
        return false;

    if (p.hasOrigin && ! isLanUrl (p.origin))
        return false;

    if (p.hasReferer && ! isLanUrl (p.referer))
        return false;

    return true;
}

bool OriginGuard::isOwnHost (const juce::String& hostHeader) const
{
    const auto host = hostOf (hostHeader.trim());
    in_addr v4;
    in6_addr v6;

    // Any address literal: a page can reach it only by naming the address,
    // and then Origin and Referer name its own.
    if (isIpv4 (host, v4) || isIpv6 (host, v6))
        return true;

    return isLanName (host);
}

bool OriginGuard::isLanUrl (const juce::String& url) const
{
    // "scheme://authority[/...]"; anything else ("null", a sandboxed page's
    // origin, or a malformed one) is not the LAN.
    const int mark = url.indexOf ("://");

    if (mark <= 0)
        return false;

    const auto scheme = url.substring (0, mark).toLowerCase();

    if (scheme != "http" && scheme != "https")
        return false;

    auto authority = url.substring (mark + 3).upToFirstOccurrenceOf ("/", false, false);
    authority = authority.upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
    authority = authority.fromLastOccurrenceOf ("@", false, false);

    return isLanName (hostOf (authority));
}

bool OriginGuard::isLanName (const juce::String& host) const
{
    in_addr v4;
    in6_addr v6;

    if (isIpv4 (host, v4))
        return isLanV4 (v4);

    if (isIpv6 (host, v6))
        return isLanV6 (v6);

    // A `.local` name is resolved by multicast on the link alone, and a name
    // of one label (`localhost`, `studio`) by the LAN's own resolver: public
    // DNS gives out neither, so no public site can make them point here.
    return host.isNotEmpty() && ! host.containsChar (':')
        && (! host.containsChar ('.') || host.endsWith (".local") || host == hostName);
}

juce::String OriginGuard::refusalReply()
{
    // No Access-Control-Allow-Origin: the page that sent it may not even read
    // this refusal.
    const juce::String body ("Not for pages of other sites.\n");
    return HttpReply ("403 Forbidden")
               .header ("Content-Type", "text/plain")
               .contentLength ((int64_t) body.getNumBytesAsUTF8())
               .closes()
               .text()
        + body;
}
