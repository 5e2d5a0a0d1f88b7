#pragma once

#include <arpa/inet.h>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>

/** The first IPv4 address of an interface that is up and not loopback. */
inline std::string lanAddress()
{
    ifaddrs* list = nullptr;

    if (getifaddrs (&list) != 0)
        return {};

    std::string found;

    for (auto* i = list; i != nullptr && found.empty(); i = i->ifa_next)
    {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET
            || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;

        char text[INET_ADDRSTRLEN] {};
        inet_ntop (AF_INET, &reinterpret_cast<sockaddr_in*> (i->ifa_addr)->sin_addr, text, sizeof (text));
        found = text;
    }

    freeifaddrs (list);
    return found;
}

/** ICE gathers host candidates only from non-loopback interfaces. Tests run in
    a private network namespace that has nothing but loopback get a veth pair
    there; a machine that already has a network is left alone. */
inline bool ensureLanAddress()
{
    if (! lanAddress().empty())
        return true;

    std::system ("ip link add vorna0 type veth peer name vorna1 2>/dev/null;"
                 "ip addr add 10.77.0.1/24 dev vorna0 2>/dev/null;"
                 "ip link set vorna1 up; ip link set vorna0 up; ip link set lo up");
    return ! lanAddress().empty();
}
