// A crowd of connections from many addresses of the test network that send
// nothing, or a byte a second: the server holds them without a thread for
// each, a phone at another address is answered meanwhile, and the server gives
// back what they held once they go.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "../support/TestClient.h"
#include "../support/ProcessProbe.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

using namespace test_client;

namespace
{
constexpr int kAddresses = 50;
constexpr int kPerAddress = 20; // 1,000 in all; each address holds at most 16 (Admission::maxWorkersPerAddress)
constexpr int kFirstHost = 200; // the crowd comes from 10.77.0.200 to 10.77.0.249
constexpr const char* kPhone = "10.77.0.250";
constexpr const char* kServer = "10.77.0.1";

// The server's threads are its event loop and its fixed pool of workers, all
// in the baseline: whatever the crowd does, at most this many more may run (a
// worker per connection would add over a hundred).
constexpr int kThreadMargin = 4;

std::string host (int i)
{
    return "10.77.0." + std::to_string (kFirstHost + i);
}

/** Puts the crowd's and the phone's addresses on loopback of the test network,
    or takes them off again. On loopback they are invisible to ICE and to the
    listen screen's address list, so tests running beside this one in the same
    namespace gather and list exactly what they would without it; the server
    still sees each as a remote address of its own. */
bool changeAddresses (const char* verb)
{
    FILE* ip = ::popen ("ip -force -batch - 2>/dev/null", "w");

    if (ip == nullptr)
        return false;

    for (int i = 0; i <= kAddresses; ++i)
        std::fprintf (ip, "addr %s %s/32 dev lo\n", verb, i < kAddresses ? host (i).c_str() : kPhone);

    return ::pclose (ip) == 0;
}

/** A connection from the given source address to the server's port 3000. */
int connectFrom (const std::string& source)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {}, remote {};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton (AF_INET, source.c_str(), &local.sin_addr);
    remote.sin_port = htons (3000);
    ::inet_pton (AF_INET, kServer, &remote.sin_addr);

    if (::bind (fd, (sockaddr*) &local, sizeof (local)) != 0 || ::connect (fd, (sockaddr*) &remote, sizeof (remote)) != 0)
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

/** The phone's /discover: the status line, and how long the whole reply took. */
std::string discover (int& tookMs)
{
    const auto t0 = Clock::now();
    std::string reply;
    const int fd = connectFrom (kPhone);

    if (fd >= 0)
    {
        const std::string request = "GET /discover HTTP/1.1\r\n\r\n";
        ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);

        while (msSince (t0) < 8000)
        {
            pollfd p { fd, POLLIN, 0 };

            if (::poll (&p, 1, 20) <= 0)
                continue;

            char buffer[4096];
            const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

            if (n <= 0)
                break;

            reply.append (buffer, (size_t) n);
        }

        ::close (fd);
    }

    tookMs = msSince (t0);
    return reply.substr (0, reply.find ("\r\n"));
}

/** Room for the crowd's descriptors and the server's, in this one process. */
struct DescriptorRoom
{
    DescriptorRoom()
    {
        ::getrlimit (RLIMIT_NOFILE, &saved);
        rlimit raised = saved;
        raised.rlim_cur = std::max<rlim_t> (saved.rlim_cur, std::min<rlim_t> (saved.rlim_max, 8192));
        ::setrlimit (RLIMIT_NOFILE, &raised);
        ::getrlimit (RLIMIT_NOFILE, &raised);
        enough = raised.rlim_cur >= 4096;
    }

    ~DescriptorRoom() { ::setrlimit (RLIMIT_NOFILE, &saved); }

    rlimit saved {};
    bool enough = false;
};
} // namespace

TEST (IdleCrowd, AThousandSilentOrTricklingConnectionsFromFiftyAddressesCostNoThreadEach)
{
    DescriptorRoom room;
    ASSERT_TRUE (room.enough) << "the hard descriptor limit leaves no room for the crowd";
    changeAddresses ("del"); // what a run that was killed may have left
    ASSERT_TRUE (changeAddresses ("add")) << "cannot add the crowd's addresses: run as root inside scripts/offline-net";

    struct Cleanup
    {
        ~Cleanup() { changeAddresses ("del"); }
    } cleanup;

    Listeners listeners;
    HttpServer server { listeners, nullptr };
    ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));

    int tookMs = 0;
    ASSERT_EQ (discover (tookMs), "HTTP/1.1 200 OK") << "the test network's address is missing: run inside scripts/offline-net";

    const int threads = process_probe::countThreads();
    const auto names = process_probe::threadNames();
    const int files = process_probe::countOpenFiles();

    // Address after address, so that every address's connections beyond its
    // share come while its first ones are still held.
    std::vector<int> crowd;
    const auto t0 = Clock::now();

    for (int a = 0; a < kAddresses; ++a)
    {
        for (int i = 0; i < kPerAddress; ++i)
        {
            const int fd = connectFrom (host (a));
            ASSERT_GE (fd, 0) << host (a) << " connection " << i;
            ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
            crowd.push_back (fd);
        }
    }

    const int connectingMs = msSince (t0);

    // The server has taken the crowd once it holds every address's share (and
    // has refused the rest): before that, a phone waits behind it in the
    // listen backlog, as it would behind any burst of connections.
    const int crowdFiles = files + kAddresses * kPerAddress + kAddresses * Admission::maxWorkersPerAddress;
    const bool taken = process_probe::eventually ([&] { return process_probe::countOpenFiles() >= crowdFiles; }, 10000);
    const int takingMs = msSince (t0);

    // Every other connection trickles a request, a byte a second; the rest
    // send nothing. Meanwhile the phone asks three times, and the server's
    // threads are counted every 100 ms, until before the first of the crowd
    // reaches its request deadline.
    const std::string trickled = "GET /discover HTTP/1.1\r\n\r\n";
    int peakThreads = 0;
    std::vector<int> phoneMs;

    for (int tick = 0; tick < 20 && (tick < 1 || msSince (t0) < HttpServer::requestDeadlineMs - 300); ++tick)
    {
        if (tick % 10 == 0)
            for (size_t i = 0; i < crowd.size(); i += 2)
                ::send (crowd[i], trickled.data() + tick / 10, 1, MSG_DONTWAIT | MSG_NOSIGNAL);

        if (tick == 0 || tick == 5 || tick == 10)
        {
            EXPECT_EQ (discover (tookMs), "HTTP/1.1 200 OK") << "at tick " << tick;
            phoneMs.push_back (tookMs);
        }

        peakThreads = std::max (peakThreads, process_probe::countThreads());
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    std::cout << "[ measured ] " << crowd.size() << " connections from " << kAddresses << " addresses in "
              << connectingMs << " ms, " << (taken ? "all taken" : "not all taken") << " by the server in " << takingMs
              << " ms; threads " << threads << " at rest, at most " << peakThreads
              << " with the crowd; the phone's /discover took";

    for (int ms : phoneMs)
        std::cout << " " << ms;

    std::cout << " ms" << std::endl;

    EXPECT_LE (peakThreads, threads + kThreadMargin) << "before:" << names << "\nnow:" << process_probe::threadNames();

    for (int ms : phoneMs)
        EXPECT_LT (ms, 1000) << "the phone waited behind the crowd";

    for (int fd : crowd)
        ::close (fd);

    EXPECT_TRUE (process_probe::eventually ([&] { return process_probe::countThreads() <= threads; }, 10000))
        << process_probe::countThreads() << " vs " << threads << ":" << process_probe::threadNames();
    EXPECT_TRUE (process_probe::eventually ([&] { return process_probe::countOpenFiles() <= files; }, 10000))
        << process_probe::countOpenFiles() << " vs " << files;

    server.stop();
}

TEST (IdleCrowd, ARequestThatFindsEveryWorkerBusyAndTheQueueFullIsToldTheServerIsBusy)
{
    // A route of the test's own holds its worker until it is let go.
    Listeners listeners;
    HttpServer server { listeners, nullptr };
    std::atomic<int> entered { 0 };
    std::atomic<bool> letGo { false };

    TestSeams::routesOf (server).add ({ { "GET" }, "/hold", HttpRoutes::Paths::exact, 0, {}, [&] (HttpRoutes::Exchange& exchange)
    {
        ++entered;

        while (! letGo && ! exchange.shouldStop())
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        exchange.send ("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } });

    ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));

    // Every worker busy and the queue full (loopback is not bounded per address).
    std::vector<std::unique_ptr<TestClient>> waiting;

    for (int i = 0; i < HttpServer::workerCount + HttpServer::maxConnections; ++i)
    {
        waiting.push_back (std::make_unique<TestClient>());
        ASSERT_TRUE (waiting.back()->connect());
        waiting.back()->send ("GET /hold HTTP/1.1\r\n\r\n");
    }

    ASSERT_TRUE (process_probe::eventually ([&] { return entered == HttpServer::workerCount; }, 5000)) << entered;
    std::this_thread::sleep_for (std::chrono::milliseconds (1000)); // the loop reads the rest meanwhile
    EXPECT_EQ (entered, HttpServer::workerCount);

    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n"
                             "Content-Type: text/plain\r\n"
                             "Content-Length: 13\r\n"
                             "Retry-After: 2\r\n"
                             "Connection: close\r\n"
                             "Access-Control-Allow-Origin: *\r\n"
                             "\r\n"
                             "Server busy.\n";

    TestClient over;
    ASSERT_TRUE (over.connect());
    over.send ("GET /hold HTTP/1.1\r\n\r\n");
    const auto t0 = Clock::now();
    EXPECT_EQ (over.readAll (5000), busy);
    EXPECT_LT (msSince (t0), 2000) << "refused at once, not after a worker came free";

    // Once let go, every request that waited is served.
    letGo = true;

    for (auto& c : waiting)
        EXPECT_EQ (c->readAll (10000), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");

    server.stop();
}
