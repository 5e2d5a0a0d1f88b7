// Which address the QR code carries: the default route's interface, else the
// first private address of an interface that is up.

#include "net/LanAddress.h"

#include <gtest/gtest.h>

namespace
{
juce::uint32 ip (int a, int b, int c, int d)
{
    return ((juce::uint32) a << 24) | ((juce::uint32) b << 16) | ((juce::uint32) c << 8) | (juce::uint32) d;
}

using If = LanAddress::Interface;
} // namespace

TEST (LanAddress, ChoosesTheDefaultRoutesInterfaceElseTheFirstPrivateOneUp)
{
    const If lo { "lo", ip (127, 0, 0, 1), true, true };
    const If wifi { "wlan0", ip (192, 168, 1, 23), true, false };
    const If wired { "eth0", ip (10, 0, 0, 5), true, false };
    const If wiredDown { "eth0", ip (10, 0, 0, 5), false, false };
    const If publicUp { "wwan0", ip (85, 12, 3, 4), true, false };
    const If docker { "docker0", ip (172, 17, 0, 1), true, false };
    const If veth { "vb0", ip (10, 77, 0, 1), true, false };
    const If carrierGrade { "tun0", ip (100, 64, 0, 9), true, false };
    const If linkLocal { "eth1", ip (169, 254, 3, 3), true, false };
    const If loopbackNoFlag { "dummy0", ip (127, 0, 0, 2), true, false };

    const struct { const char* name; std::vector<If> interfaces; const char* route; const char* expected; } cases[] = {
        { "default route wins over an earlier private one", { lo, wired, wifi }, "wlan0", "192.168.1.23" },
        { "default route on a public address",              { lo, wifi, publicUp }, "wwan0", "85.12.3.4" },
        { "no default route: first private, in order",      { lo, docker, wifi }, "", "172.17.0.1" },
        { "the test namespace's veth",                      { lo, veth }, "", "10.77.0.1" },
        { "default route's interface is down",              { lo, wiredDown, wifi }, "eth0", "192.168.1.23" },
        { "default route names no IPv4 interface",          { lo, wifi }, "ppp0", "192.168.1.23" },
        { "private interfaces down are skipped",            { wiredDown, wifi }, "", "192.168.1.23" },
        { "public without a route is not private",          { lo, publicUp }, "", "" },
        { "100.64/10 and 169.254/16 are not RFC 1918",      { carrierGrade, linkLocal }, "", "" },
        { "loopback only",                                  { lo }, "", "" },
        { "loopback even when it holds the route",          { lo }, "lo", "" },
        { "127/8 without the loopback flag",                { loopbackNoFlag }, "dummy0", "" },
        { "nothing at all",                                 {}, "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LanAddress::choose (c.interfaces, c.route), c.expected) << c.name;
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

TEST (LanAddress, ReadsTheDefaultRouteFromTheKernelsTable)
{
    const juce::String header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

    const struct { const char* name; juce::String table; const char* expected; } cases[] = {
        { "one default route",
          header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", "eth0" },
        { "the lowest metric of two",
          header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "wlan0" },
        { "a default route that is not up",
          header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", "" },
        { "only a subnet route",
          header + "vb0\t00004D0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "" },
        { "no table (no /proc)", "", "" },
        { "garbage", "not a route table\nat all\n", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LanAddress::defaultRouteInterfaceIn (c.table), c.expected) << c.name;
}

TEST (LanAddress, TheListenUrl)
{
    EXPECT_EQ (LanAddress::listenUrl ("10.77.0.1", 3000), "http://10.77.0.1:3000/listen");
}
