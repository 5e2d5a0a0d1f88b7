#pragma once

// Clients at addresses of their own: source addresses of the test network
// (10.77.0.x) put on its loopback for as long as a test needs them, and a
// connection to the server from one of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace test_client
{
/** The addresses on loopback of the test network while this lives; taken off
    again as it goes (and before they are added, what a run that was killed
    may have left). On loopback they are invisible to ICE and to the listen
    screen's address list, so tests running beside one in the same namespace
    gather and list exactly what they would without it; the server still sees
    each as a remote address of its own. Adding them needs root, as inside
    scripts/offline-net. */
class LoopbackAliases
{
public:
    explicit LoopbackAliases (std::vector<std::string> toAdd) : addresses (std::move (toAdd))
    {
        change ("del");
        ok = change ("add");
    }

    ~LoopbackAliases() { change ("del"); }

    LoopbackAliases (const LoopbackAliases&) = delete;
    LoopbackAliases& operator= (const LoopbackAliases&) = delete;

    /** False when they could not be added: not root, or not in the test network. */
    bool added() const noexcept { return ok; }

    /** n addresses from 10.77.0.first on. */
    static std::vector<std::string> range (int first, int n)
    {
        std::vector<std::string> out;

        for (int i = 0; i < n; ++i)
            out.push_back ("10.77.0." + std::to_string (first + i));

        return out;
    }

private:
    bool change (const char* verb) const
    {
        FILE* ip = ::popen ("ip -force -batch - 2>/dev/null", "w");

        if (ip == nullptr)
            return false;

        for (const auto& a : addresses)
            std::fprintf (ip, "addr %s %s/32 dev lo\n", verb, a.c_str());

        return ::pclose (ip) == 0;
    }

    const std::vector<std::string> addresses;
    bool ok = false;
};

/** A connection from source to the server's port (the test network's own
    address by default); -1 when it cannot be made. */
inline int connectFrom (const std::string& source, const char* server = "10.77.0.1", int port = 3000)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {}, remote {};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton (AF_INET, source.c_str(), &local.sin_addr);
    remote.sin_port = htons ((uint16_t) port);
    ::inet_pton (AF_INET, server, &remote.sin_addr);

    if (fd < 0 || ::bind (fd, (sockaddr*) &local, sizeof (local)) != 0
        || ::connect (fd, (sockaddr*) &remote, sizeof (remote)) != 0)
    {
        if (fd >= 0)
            ::close (fd);

        return -1;
    }

    return fd;
}
} // namespace test_client
