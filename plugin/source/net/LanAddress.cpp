#include "LanAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace
{
std::vector<LanAddress::Interface> listInterfaces()
{
    std::vector<LanAddress::Interface> found;
    ifaddrs* list = nullptr;

    if (getifaddrs (&list) != 0)
        return found;

    for (auto* i = list; i != nullptr; i = i->ifa_next)
    {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr)
            continue;

        LanAddress::Interface entry;
        entry.name = juce::String::fromUTF8 (i->ifa_name);
        entry.address = ntohl (reinterpret_cast<const sockaddr_in*> (i->ifa_addr)->sin_addr.s_addr);
        entry.up = (i->ifa_flags & IFF_UP) != 0;
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        found.push_back (entry);
    }

    freeifaddrs (list);
    return found;
}

bool usable (const LanAddress::Interface& i)
{
    // 127/8 on an interface without the loopback flag is still this computer only.
    return i.up && ! i.loopback && (i.address >> 24) != 127 && i.address != 0;
}
} // namespace

bool LanAddress::isPrivate (juce::uint32 a) noexcept
{
    return (a >> 24) == 10                   // 10.0.0.0/8
        || (a >> 20) == ((172u << 4) | 1u)   // 172.16.0.0/12
        || (a >> 16) == ((192u << 8) | 168u); // 192.168.0.0/16
}

juce::String LanAddress::dotted (juce::uint32 a)
{
    return juce::String ((a >> 24) & 0xff) + "." + juce::String ((a >> 16) & 0xff) + "."
         + juce::String ((a >> 8) & 0xff) + "." + juce::String (a & 0xff);
}

juce::String LanAddress::listenUrl (const juce::String& address, int port)
{
    return "http://" + address + ":" + juce::String (port) + "/listen";
}

juce::String LanAddress::defaultRouteInterfaceIn (const juce::String& routeTable)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
    // addresses in hex. A default route has destination and mask 0 and is up (flag 1).
    auto lines = juce::StringArray::fromLines (routeTable);
    juce::String best;
    int bestMetric = 0;

    for (int n = 1; n < lines.size(); ++n)
    {
        auto fields = juce::StringArray::fromTokens (lines[n], " \t", "");
        fields.removeEmptyStrings();

        if (fields.size() < 8)
            continue;

        const bool isDefault = fields[1].getHexValue64() == 0 && fields[7].getHexValue64() == 0
                            && fields[1].containsOnly ("0123456789abcdefABCDEF")
                            && fields[7].containsOnly ("0123456789abcdefABCDEF");
        const bool up = (fields[3].getHexValue32() & 1) != 0;
        const int metric = fields[6].getIntValue();

        // The kernel takes the lowest metric among several default routes.
        if (isDefault && up && (best.isEmpty() || metric < bestMetric))
        {
            best = fields[0];
            bestMetric = metric;
        }
    }

    return best;
}

juce::String LanAddress::choose (const std::vector<Interface>& interfaces, const juce::String& defaultRouteInterface)
{
    if (defaultRouteInterface.isNotEmpty())
        for (const auto& i : interfaces)
            if (i.name == defaultRouteInterface && usable (i))
                return dotted (i.address);

    for (const auto& i : interfaces)
        if (usable (i) && isPrivate (i.address))
            return dotted (i.address);

    return {};
}

juce::String LanAddress::find()
{
    const auto routes = juce::File ("/proc/net/route").loadFileAsString();
    return choose (listInterfaces(), defaultRouteInterfaceIn (routes));
}
