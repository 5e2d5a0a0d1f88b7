#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>

/** The tests run in the private network that scripts/offline-net makes:
    loopback, and this address on one end of a veth pair, because ICE gathers
    host candidates only from interfaces other than loopback. Anywhere else
    the WebRTC stacks would offer the machine's own LAN addresses to the
    peers, so the tests that need a candidate refuse to run there instead of
    proving something else on a machine that has a network. */
constexpr const char* kTestNetworkAddress = "10.77.0.1";

inline ::testing::AssertionResult inTestNetwork()
{
    ifaddrs* list = nullptr;

    if (getifaddrs (&list) != 0)
        return ::testing::AssertionFailure() << "getifaddrs failed";

    bool found = false;
    std::string foreign;

    for (auto* i = list; i != nullptr; i = i->ifa_next)
    {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;

        char text[INET6_ADDRSTRLEN] {};

        if (i->ifa_addr->sa_family == AF_INET)
        {
            const auto& a = reinterpret_cast<sockaddr_in*> (i->ifa_addr)->sin_addr;
            inet_ntop (AF_INET, &a, text, sizeof (text));

            if (text == std::string (kTestNetworkAddress) && (i->ifa_flags & IFF_UP) != 0)
                found = true;
            else if ((ntohl (a.s_addr) & 0xffffff00u) != 0x0a4d0000u) // 10.77.0.0/24
                foreign += std::string (" ") + text;
        }
        else if (i->ifa_addr->sa_family == AF_INET6)
        {
            const auto& a = reinterpret_cast<sockaddr_in6*> (i->ifa_addr)->sin6_addr;

            if (! IN6_IS_ADDR_LINKLOCAL (&a))
            {
                inet_ntop (AF_INET6, &a, text, sizeof (text));
                foreign += std::string (" ") + text;
            }
        }
    }

    freeifaddrs (list);

    if (found && foreign.empty())
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure()
        << "not in the private test network:" << (found ? "" : std::string (" no ") + kTestNetworkAddress + ";")
        << (foreign.empty() ? "" : " addresses of another network:" + foreign + ";")
        << " run the tests through scripts/test, or as scripts/offline-net ctest --test-dir build";
}

/** For places that cannot assert, such as constructors: fails the test with
    the same message by throwing. */
inline void requireTestNetwork()
{
    if (const auto r = inTestNetwork(); ! r)
        throw std::runtime_error (r.message());
}
