#include "LanAddress.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Interfaces that are Ethernet to the kernel but lead nowhere a phone is:
// container and VM bridges and pairs (docker0, br-<id> of a compose network,
// libvirt's virbr0, LXC, Podman, CNI, VirtualBox, VMware), VPNs that carry
// Ethernet frames (OpenVPN's tap, ZeroTier), and tunnels named as such. A
// bridge with no ports still reports a carrier, so the running flag alone
// does not rule them out.
const char* const kNotALan[] = { "tun", "tap", "wg", "docker", "br-", "virbr", "veth", "vboxnet",
                                 "vmnet", "lxcbr", "lxdbr", "podman", "cni", "zt" };

// An address on an alias ("eth0:1") belongs to its device.
juce::String deviceOf (const juce::String& name)
{
    return name.upToFirstOccurrenceOf (":", false, false);
}

int hardwareTypeOf (int socket, const char* name)
{
    // Asked of the kernel for this network namespace; /sys/class/net may be
    // another namespace's when sysfs was not mounted again inside it.
    ifreq request {};
    std::strncpy (request.ifr_name, name, IFNAMSIZ - 1);
    return socket >= 0 && ::ioctl (socket, SIOCGIFHWADDR, &request) == 0 ? (int) request.ifr_hwaddr.sa_family : -1;
}

std::vector<LanAddress::Interface> listInterfaces (const std::map<juce::String, int>& defaultRoutes)
{
    std::vector<LanAddress::Interface> found;
    ifaddrs* list = nullptr;

    if (getifaddrs (&list) != 0)
        return found;

    const int socket = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    for (auto* i = list; i != nullptr; i = i->ifa_next)
    {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr)
            continue;

        LanAddress::Interface entry;
        entry.name = juce::String::fromUTF8 (i->ifa_name);
        entry.address = ntohl (reinterpret_cast<const sockaddr_in*> (i->ifa_addr)->sin_addr.s_addr);
        entry.flags = i->ifa_flags;
        entry.hardwareType = hardwareTypeOf (socket, i->ifa_name);

        if (const auto route = defaultRoutes.find (deviceOf (entry.name)); route != defaultRoutes.end())
            entry.defaultRouteMetric = route->second;

        found.push_back (entry);
    }

    if (socket >= 0)
        ::close (socket);

    freeifaddrs (list);
    return found;
}
} // namespace

bool LanAddress::isLanInterface (const Interface& i) noexcept
{
    constexpr unsigned int upAndRunning = IFF_UP | IFF_RUNNING;

    // Down, or up without a carrier (a cable out, a Wi-Fi not associated, a
    // bridge or tunnel with nothing behind it): no phone answers there.
    if ((i.flags & upAndRunning) != upAndRunning || (i.flags & IFF_LOOPBACK) != 0)
        return false;

    // Wi-Fi stations are Ethernet to the kernel as well. Everything else
    // (tunnels and WireGuard have none, PPP, IP-in-IP, InfiniBand) is a
    // point-to-point or foreign link a phone's Wi-Fi is not on.
    if (i.hardwareType != ARPHRD_ETHER)
        return false;

    for (const auto* prefix : kNotALan)
        if (i.name.startsWith (prefix))
            return false;

    return true;
}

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

std::map<juce::String, int> LanAddress::defaultRoutesIn (const juce::String& routeTable)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
    // addresses in hex. A default route has destination and mask 0 and is up (flag 1).
    auto lines = juce::StringArray::fromLines (routeTable);
    std::map<juce::String, int> routes;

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

        if (! isDefault || ! up)
            continue;

        const auto known = routes.find (fields[0]);

        if (known == routes.end() || metric < known->second)
            routes[fields[0]] = metric;
    }

    return routes;
}

juce::StringArray LanAddress::choose (std::vector<Interface> interfaces)
{
    // A default route on a public address still leads to the router the phone
    // uses; without one, only private addresses are a LAN's.
    const auto counts = [] (const Interface& i)
    {
        // 127/8 on an interface without the loopback flag is still this computer only.
        return isLanInterface (i) && (i.address >> 24) != 127 && i.address != 0
            && (i.defaultRouteMetric >= 0 || isPrivate (i.address));
    };

    interfaces.erase (std::remove_if (interfaces.begin(), interfaces.end(), [&] (const auto& i) { return ! counts (i); }),
                      interfaces.end());

    // The route the kernel takes first: the phone most likely shares that
    // network. Then by name, so that the order stays put from tick to tick.
    std::stable_sort (interfaces.begin(), interfaces.end(), [] (const Interface& a, const Interface& b)
    {
        const bool aRoutes = a.defaultRouteMetric >= 0, bRoutes = b.defaultRouteMetric >= 0;

        if (aRoutes != bRoutes)
            return aRoutes;

        if (aRoutes && a.defaultRouteMetric != b.defaultRouteMetric)
            return a.defaultRouteMetric < b.defaultRouteMetric;

        return a.name < b.name;
    });

    juce::StringArray addresses;

    for (const auto& i : interfaces)
        addresses.addIfNotAlreadyThere (dotted (i.address));

    return addresses;
}

juce::StringArray LanAddress::findAll()
{
    const auto routes = juce::File ("/proc/net/route").loadFileAsString();
    return choose (listInterfaces (defaultRoutesIn (routes)));
}

juce::String LanAddress::find()
{
    return findAll()[0];
}
