#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** The IPv4 address a phone on the same network reaches this computer at.

    That is the address of the interface holding the default route; without a
    default route (a studio network with no internet), the first private
    (RFC 1918) address of an interface that is up. Loopback never counts. */
class LanAddress
{
public:
    /** One IPv4 address of one interface, as the system lists them. */
    struct Interface
    {
        juce::String name;
        juce::uint32 address = 0; // host byte order
        bool up = false;
        bool loopback = false;
    };

    /** The address as dotted text, or empty when there is none. Reads the
        system's interfaces and routing table; fast enough for a UI timer. */
    static juce::String find();

    /** The rule itself, on a listing: empty when nothing qualifies. */
    static juce::String choose (const std::vector<Interface>& interfaces, const juce::String& defaultRouteInterface);

    /** The interface of the default route in the text of /proc/net/route (the
        first such route with a usable interface), or empty. */
    static juce::String defaultRouteInterfaceIn (const juce::String& routeTable);

    static bool isPrivate (juce::uint32 address) noexcept;
    static juce::String dotted (juce::uint32 address);

    /** The URL of the player page at that address and the plug-in's port. */
    static juce::String listenUrl (const juce::String& address, int port);
};
