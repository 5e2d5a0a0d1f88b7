#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

/** The IPv4 addresses a phone on the same network reaches this computer at.

    Only interfaces a phone can share a link with count: up and running
    (carrier present), Ethernet or Wi-Fi, and not a tunnel, a VPN, a container
    or VM bridge or a container's end of a pair. Among those, the interface
    holding the default route counts with any address; the others with a
    private (RFC 1918) one. Loopback never counts. */
class LanAddress
{
public:
    /** One IPv4 address of one interface, as the system lists them. */
    struct Interface
    {
        juce::String name;
        juce::uint32 address = 0;     // host byte order
        unsigned int flags = 0;       // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, as the kernel reports them
        int hardwareType = -1;        // ARPHRD_*; -1 when it could not be read
        int defaultRouteMetric = -1;  // of its best default route that is up; -1 when it holds none
    };

    /** Every address a phone may use, best first: the interface of the default
        route the kernel takes (lowest metric), then by interface name. Reads
        the system's interfaces and routing table; fast enough for a UI timer. */
    static juce::StringArray findAll();

    /** The best of findAll(), or empty when there is no network. */
    static juce::String find();

    /** The rule itself, on a listing: the addresses in findAll()'s order,
        each once; empty when nothing qualifies. */
    static juce::StringArray choose (std::vector<Interface> interfaces);

    /** Whether a phone can be on this interface's link at all, whatever its address. */
    static bool isLanInterface (const Interface&) noexcept;

    /** Each interface holding a default route that is up in the text of
        /proc/net/route, with the lowest metric among its default routes. */
    static std::map<juce::String, int> defaultRoutesIn (const juce::String& routeTable);

    static bool isPrivate (juce::uint32 address) noexcept;
    static juce::String dotted (juce::uint32 address);

    /** The URL of the player page at that address and the plug-in's port. */
    static juce::String listenUrl (const juce::String& address, int port);
};
