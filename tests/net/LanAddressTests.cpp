// Which addresses the QR code may carry: only interfaces a phone can share a
// link with, the default route's first.

#include "net/LanAddress.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>

namespace
{
juce::uint32 ip (int a, int b, int c, int d)
{
    return ((juce::uint32) a << 24) | ((juce::uint32) b << 16) | ((juce::uint32) c << 8) | (juce::uint32) d;
}

using If = LanAddress::Interface;

constexpr unsigned int kRunning = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
// Differs from kRunning by the missing IFF_RUNNING alone: enabled by the administrator, but with
// no working link.
constexpr unsigned int kNoCarrier = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
constexpr unsigned int kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
constexpr unsigned int kPointToPoint = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT | IFF_NOARP;
// Negative because 0 is a real metric, and the most preferred one; several cases below use it.
constexpr int kNoRoute = -1;
constexpr int kNone = ARPHRD_NONE; // tun and WireGuard: no link-layer header

// The defaults describe a working Ethernet card without a default route, so each entry spells out
// just what sets it apart. The parameters are ordered by how often they change, and the braces
// below put them back in the struct's field order.
If listed (const char* name, juce::uint32 address, int route = kNoRoute, unsigned int flags = kRunning, int type = ARPHRD_ETHER)
{
    return { name, address, flags, type, route };
}

// Joining keeps the order, so comparing the text checks the ranking as well as the selection. An
// empty list gives an empty string.
juce::String joined (const juce::StringArray& a) { return a.joinIntoString (" "); }
} // namespace

TEST (LanAddress, OnlyInterfacesAPhoneCanShareALinkWithTheDefaultRoutesFirst)
{
    const auto lo = listed ("lo", ip (127, 0, 0, 1), kNoRoute, kLoopback, ARPHRD_LOOPBACK);
    const auto wifi = listed ("wlan0", ip (192, 168, 1, 23));
    const auto wifiRouted = listed ("wlan0", ip (192, 168, 1, 23), 600);
    const auto wired = listed ("eth0", ip (10, 0, 0, 5));
    const auto wiredRouted = listed ("eth0", ip (10, 0, 0, 5), 100);
    // Keeps its default route with metric 100, so the missing running flag has to outweigh the
    // route.
    const auto wiredNoCable = listed ("eth0", ip (10, 0, 0, 5), 100, kNoCarrier);
    const auto wiredDown = listed ("eth0", ip (10, 0, 0, 5), kNoRoute, IFF_BROADCAST);
    // Same address as the next entry, but with a default route. The pair shows that a public
    // address is accepted on the strength of its route alone.
    const auto publicRouted = listed ("wwan0", ip (85, 12, 3, 4), 0);
    const auto publicUnrouted = listed ("eth2", ip (85, 12, 3, 4));
    // Has a private address and a better metric than the Wi-Fi entry (50 against 600), so neither
    // of those can rule it out; its flags and hardware type must.
    const auto tunVpn = listed ("tun0", ip (10, 8, 0, 6), 50, kPointToPoint, kNone);
    const auto wgVpn = listed ("wg0", ip (10, 66, 66, 2), 0, kPointToPoint, kNone);
    const auto pppVpn = listed ("ppp0", ip (192, 168, 200, 2), 0, kPointToPoint, ARPHRD_PPP);
    // Flags and hardware type are those of an ordinary card, and it holds a default route. Of the
    // fields given here, the name is what marks it as a VPN.
    const auto tapVpn = listed ("tap0", ip (10, 9, 0, 4), 10);
    // This entry and the next three look like wired cards with private addresses, and they too
    // have to be recognised by name.
    const auto docker = listed ("docker0", ip (172, 17, 0, 1));
    const auto composeBridge = listed ("br-3f2a9c1d7e0b", ip (172, 18, 0, 1));
    const auto libvirt = listed ("virbr0", ip (192, 168, 122, 1));
    const auto vethEnd = listed ("veth1a2b3c", ip (10, 200, 0, 1));
    // Accepted although it is a bridge: matching on br alone would lose it, while the compose
    // network's name starts with br and a dash.
    const auto lanBridge = listed ("br0", ip (192, 168, 1, 40), 100); // a LAN bridged for VMs: the host's own
    const auto ipip = listed ("lab0", ip (10, 50, 0, 1), kNoRoute, kPointToPoint, ARPHRD_TUNNEL);
    // Running and on a private address, so its hardware type is the reason to refuse it.
    const auto infiniband = listed ("ib0", ip (10, 60, 0, 1), kNoRoute, kRunning, ARPHRD_INFINIBAND);
    const auto unknownType = listed ("eth3", ip (10, 70, 0, 1), kNoRoute, kRunning, -1);
    // One end of a veth pair under a name that does not begin with veth, so the rule for container
    // ends must not catch it. The system test at the end relies on this.
    const auto testVeth = listed ("vorna0", ip (10, 77, 0, 1));
    const auto carrierGrade = listed ("eth4", ip (100, 64, 0, 9));
    const auto linkLocal = listed ("eth1", ip (169, 254, 3, 3));
    // Claims Ethernet, lacks the loopback flag and has a route with metric 0, which leaves the
    // address range itself as the ground for refusing it.
    const auto loopbackNoFlag = listed ("dummy0", ip (127, 0, 0, 2), 0);
    const auto alias = listed ("eth0:1", ip (10, 0, 1, 5), 100);

    // Expected addresses are in order of preference: those with a default route by rising metric,
    // then the rest by interface name. With Wi-Fi at 600 and eth0 unrouted, Wi-Fi leads; with
    // neither routed, eth0 sorts before wlan0; with both routed, 100 beats 600. An empty text
    // means that no address is offered.
    const struct { const char* name; std::vector<If> interfaces; const char* expected; } cases[] = {
        { "a VPN holding the default route, and Wi-Fi",      { lo, tunVpn, wifiRouted }, "192.168.1.23" },
        { "WireGuard with the only default route",           { lo, wgVpn, wifi }, "192.168.1.23" },
        { "PPP with the default route, private address",     { lo, pppVpn, wired }, "10.0.0.5" },
        { "a tap VPN carrying Ethernet frames",              { lo, tapVpn, wifiRouted }, "192.168.1.23" },
        { "docker0 and virbr0 without a default route",      { lo, docker, libvirt, wifi }, "192.168.1.23" },
        { "only container bridges",                          { lo, docker, composeBridge, libvirt, vethEnd }, "" },
        { "a compose network's br- bridge",                  { composeBridge, wired }, "10.0.0.5" },
        { "a bridge that is the LAN itself counts",          { lo, lanBridge, libvirt }, "192.168.1.40" },
        { "a cable out: up but not running",                 { lo, wiredNoCable, wifi }, "192.168.1.23" },
        { "down",                                            { wiredDown, wifi }, "192.168.1.23" },
        { "two LANs: the default route's first",             { lo, wifiRouted, wired }, "192.168.1.23 10.0.0.5" },
        { "two LANs, no default route: by name",             { lo, wifi, wired }, "10.0.0.5 192.168.1.23" },
        { "two default routes: the lower metric first",      { wifiRouted, wiredRouted }, "10.0.0.5 192.168.1.23" },
        { "both plus a VPN over them",                       { tunVpn, wifiRouted, wgVpn, wiredRouted, docker },
                                                             "10.0.0.5 192.168.1.23" },
        { "an alias of the default route's device",          { wifi, alias }, "10.0.1.5 192.168.1.23" },
        { "the same address twice is shown once",            { wifi, wifi }, "192.168.1.23" },
        { "default route on a public address",               { lo, wifi, publicRouted }, "85.12.3.4 192.168.1.23" },
        { "public without a route is not a LAN's",           { lo, publicUnrouted }, "" },
        { "IP-in-IP, InfiniBand, an unreadable type",        { ipip, infiniband, unknownType }, "" },
        { "the test network's veth pair end",                { lo, testVeth }, "10.77.0.1" },
        { "100.64/10 and 169.254/16 are not RFC 1918",       { carrierGrade, linkLocal }, "" },
        { "loopback only",                                   { lo }, "" },
        { "loopback even when it holds the route",           { listed ("lo", ip (127, 0, 0, 1), 0, kLoopback, ARPHRD_LOOPBACK) }, "" },
        { "127/8 without the loopback flag",                 { loopbackNoFlag }, "" },
        { "nothing at all",                                  {}, "" },
    };

    // Several rows list Wi-Fi before the wired card and expect the reverse, so the result cannot
    // depend on the order in which interfaces are passed in.
    for (const auto& c : cases)
        EXPECT_EQ (joined (LanAddress::choose (c.interfaces)), juce::String (c.expected)) << c.name;
}

TEST (LanAddress, PrivateRangesAreExactlyRfc1918)
{
    const struct { juce::uint32 address; bool isPrivate; } cases[] = {
        { ip (10, 0, 0, 0), true },      { ip (10, 255, 255, 255), true },
        { ip (9, 255, 255, 255), false }, { ip (11, 0, 0, 0), false },
        { ip (172, 16, 0, 0), true },    { ip (172, 31, 255, 255), true },
        { ip (172, 15, 255, 255), false }, { ip (172, 32, 0, 0), false },
        { ip (192, 168, 0, 0), true },   { ip (192, 168, 255, 255), true },
        { ip (192, 167, 255, 255), false }, { ip (192, 169, 0, 0), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LanAddress::isPrivate (c.address), c.isPrivate) << LanAddress::dotted (c.address);
}

TEST (LanAddress, ReadsTheDefaultRoutesFromTheKernelsTable)
{
    // Fields are separated by tabs. Addresses are hexadecimal with the bytes reversed, as a
    // little-endian kernel prints them: 0101A8C0 is 192.168.1.1. The metric is decimal.
    const juce::String header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    using Routes = std::map<juce::String, int>;

    const struct { const char* name; juce::String table; Routes expected; } cases[] = {
        { "one default route",
          header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", { { "eth0", 100 } } },
        { "two interfaces with their metrics",
          header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", { { "eth0", 600 }, { "wlan0", 100 } } },
        { "the lower of one interface's two",
          header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0201A8C0\t0003\t0\t0\t20\t00000000\t0\t0\t0\n", { { "eth0", 20 } } },
        { "a default route that is not up",
          header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", {} },
        { "a VPN's two halves are not a default route",
          header + "tun0\t00000000\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n"
                   "tun0\t00000080\t0100080A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n", {} },
        { "only a subnet route",
          header + "vb0\t00004D0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {} },
        { "no table (no /proc)", "", {} },
        { "garbage", "not a route table\nat all\n", {} },
    };

    // Whole maps are compared, so an extra interface fails a case just as a missing one does.
    for (const auto& c : cases)
        EXPECT_EQ (LanAddress::defaultRoutesIn (c.table), c.expected) << c.name;
}

TEST (LanAddress, TheListenUrl)
{
    EXPECT_EQ (LanAddress::listenUrl ("10.77.0.1", 3000), "http://10.77.0.1:3000/listen");
}

TEST (LanAddress, TheSystemsListingAgreesWithTheRule)
{
    // In the test network (one veth end with 10.77.0.1 next to loopback) the
    // system layer must read flags and hardware type as the rule expects them.
    const auto all = LanAddress::findAll();
    // Reads the real interfaces of the machine, so it holds only inside the network described
    // above; another private LAN address would appear in the list and fail it.
    EXPECT_EQ (joined (all), "10.77.0.1");
    // Indexing a juce::StringArray out of range gives an empty string, so an empty listing fails
    // the check above without crashing here.
    EXPECT_EQ (LanAddress::find(), all[0]);
}
