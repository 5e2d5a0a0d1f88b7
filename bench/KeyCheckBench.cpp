// Whether a refusal tells a guesser how much of the key was right: the time
// private mode takes to answer a request with a wrong key of the right
// length, with the right key but its last digit, and with the right key.
//
//   vorna-bench-key [--requests N] [--compares N]
//
// Two measurements, each with the three cases interleaved so that the
// machine's noise falls on all of them alike:
// - whole requests over loopback to /position with `Authorization: Bearer`
//   (what a guesser on the network sees; the right key gets a body, so its
//   time also holds a longer reply);
// - the comparison alone, in process, many times.
// Prints one JSON line of medians in nanoseconds.

#include "BenchSupport.h"
#include "private/AccessKey.h"
#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
const std::string kKey = "5f3c9a0e7d21b84c6e0f1a2b3c4d5e6f";

bool exchangeOnce (const std::string& request, std::string& reply)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons (3000);
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (::connect (fd, (sockaddr*) &a, sizeof (a)) != 0)
    {
        ::close (fd);
        return false;
    }

    ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    reply.clear();
    char buffer[4096];

    for (ssize_t n; (n = ::recv (fd, buffer, sizeof (buffer), 0)) > 0;)
        reply.append (buffer, (size_t) n);

    ::close (fd);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    int requests = 2000, compares = 2000000;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--requests") == 0 && i + 1 < argc)
            requests = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--compares") == 0 && i + 1 < argc)
            compares = std::atoi (argv[++i]);
        else
        {
            std::fprintf (stderr, "usage: vorna-bench-key [--requests N] [--compares N]\n");
            return 2;
        }
    }

    auto wrong = kKey;
    for (auto& c : wrong)
        c = c == 'a' ? 'b' : 'a'; // every digit differs

    auto prefix = kKey;
    prefix.back() = prefix.back() == '0' ? '1' : '0'; // all but the last digit right

    const std::array<std::string, 3> cases { wrong, prefix, kKey };

    // Whole requests.
    Listeners listeners;
    HttpServer server (listeners, nullptr);
    server.setPrivateAccess (true, kKey);

    if (! server.start (3000, { 48000, 2, 320 }, "127.0.0.1"))
    {
        std::fprintf (stderr, "vorna-bench-key: port 3000 is taken\n");
        return 1;
    }

    std::array<std::vector<double>, 3> requestNs;
    std::string reply;

    for (int i = 0; i < requests; ++i)
    {
        for (size_t c = 0; c < cases.size(); ++c)
        {
            const auto request = "GET /position HTTP/1.1\r\nAuthorization: Bearer " + cases[c] + "\r\n\r\n";
            const auto t0 = bench::nowNs();

            if (! exchangeOnce (request, reply))
                return 1;

            requestNs[c].push_back ((double) (bench::nowNs() - t0));
            const bool admitted = reply.rfind ("HTTP/1.1 200", 0) == 0;

            if (admitted != (c == 2))
            {
                std::fprintf (stderr, "vorna-bench-key: unexpected reply\n");
                return 1;
            }
        }
    }

    server.stop();

    // The comparison alone, in batches of 1000 to rise above the clock's grain.
    const std::array<AccessKey, 3> presented { AccessKey::fromHex (wrong.data(), wrong.size()),
                                               AccessKey::fromHex (prefix.data(), prefix.size()),
                                               AccessKey::fromHex (kKey.data(), kKey.size()) };
    const auto expected = AccessKey::fromHex (kKey.data(), kKey.size());
    std::array<std::vector<double>, 3> compareNs;
    volatile int sink = 0;
    constexpr int batch = 1000;

    for (int i = 0; i < compares / batch; ++i)
    {
        for (size_t c = 0; c < presented.size(); ++c)
        {
            const auto& k = presented[c];
            const auto t0 = bench::nowNs();

            for (int j = 0; j < batch; ++j)
            {
                const AccessKey* volatile p = &k; // re-read each time: the compare is not hoisted
                sink = sink + (expected.matches (*p) ? 1 : 0);
            }

            compareNs[c].push_back ((double) (bench::nowNs() - t0) / batch);
        }
    }

    std::printf ("{\"figure\": \"key check\", \"requests\": %d, "
                 "\"request_wrong_ns\": %.0f, \"request_prefix_ns\": %.0f, \"request_right_ns\": %.0f, "
                 "\"compares\": %d, \"compare_wrong_ns\": %.2f, \"compare_prefix_ns\": %.2f, \"compare_right_ns\": %.2f}\n",
                 requests, bench::median (requestNs[0]), bench::median (requestNs[1]), bench::median (requestNs[2]),
                 compares, bench::median (compareNs[0]), bench::median (compareNs[1]), bench::median (compareNs[2]));
    return 0;
}
