// A crowd of connections from many addresses of the test network that send
// nothing, or a byte a second: the server holds them without a thread for
// each, a phone at another address is answered meanwhile, and the server gives
// back what they held once they go. Then slow requests: every address holds
// all the connections it may, each a request trickled a byte at a time, and a
// phone elsewhere still discovers the service and listens.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "../support/LoopbackAliases.h"
#include "../support/TestClient.h"
#include "../support/ProcessProbe.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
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

// The server's threads are its event loop and its fixed pool of workers, all
// in the baseline: whatever the crowd does, at most this many more may run (a
// worker per connection would add over a hundred).
constexpr int kThreadMargin = 4;

std::string host (int i)
{
    return "10.77.0." + std::to_string (kFirstHost + i);
}

/** The crowd's and the phone's addresses on loopback of the test network. */
std::vector<std::string> crowdAndPhone()
{
    auto addresses = LoopbackAliases::range (kFirstHost, kAddresses);
    addresses.push_back (kPhone);
    return addresses;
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
    LoopbackAliases aliases (crowdAndPhone());
    ASSERT_TRUE (aliases.added()) << "cannot add the crowd's addresses: run as root inside scripts/offline-net";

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

//==============================================================================
namespace
{
constexpr int kSlowAddresses = 24;
constexpr int kSlowFirstHost = 100; // 10.77.0.100 to 10.77.0.123
constexpr const char* kSlowPhone = "10.77.0.124";

// What the phone may wait, on a busy machine: a wide bound, far under the
// request deadline (3 s) that each slow request holds its connection for.
// The goal is to be answered as on an idle server; the figure is printed.
constexpr int kPhoneBoundMs = 2000;

/** The reply to a request from source, whole (until the server closes) or up
    to the end of its head (a stream goes on after it), and how long it took.
    The connection is left open in keepOpen, when given. */
std::string askFrom (const std::string& source, const std::string& request, bool wholeReply, int& tookMs,
                     int* keepOpen = nullptr)
{
    const auto t0 = Clock::now();
    std::string reply;
    const int fd = connectFrom (source);

    if (fd >= 0)
    {
        ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);

        while (msSince (t0) < 8000 && (wholeReply || reply.find ("\r\n\r\n") == std::string::npos))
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

        if (keepOpen != nullptr)
            *keepOpen = fd;
        else
            ::close (fd);
    }

    tookMs = msSince (t0);
    return reply;
}

std::string headOf (const std::string& reply)
{
    return reply.substr (0, reply.find ("\r\n\r\n") + 4);
}
} // namespace

TEST (IdleCrowd, SixteenTricklingRequestsFromEachOfTwentyFourAddressesDelayNoPhone)
{
    DescriptorRoom room;
    ASSERT_TRUE (room.enough) << "the hard descriptor limit leaves no room for the crowd";
    auto addresses = LoopbackAliases::range (kSlowFirstHost, kSlowAddresses);
    addresses.push_back (kSlowPhone);
    LoopbackAliases aliases (addresses);
    ASSERT_TRUE (aliases.added()) << "cannot add the crowd's addresses: run as root inside scripts/offline-net";

    Listeners listeners;
    HttpServer server { listeners, nullptr };
    ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));

    // What the phone gets with nobody else there.
    const std::string discoverRequest = "GET /discover HTTP/1.1\r\nHost: 10.77.0.1:3000\r\n\r\n";
    const std::string streamRequest = "GET /stream HTTP/1.1\r\nHost: 10.77.0.1:3000\r\n\r\n";
    int tookMs = 0;
    const auto discoverAlone = askFrom (kSlowPhone, discoverRequest, true, tookMs);
    ASSERT_EQ (discoverAlone.substr (0, 17), "HTTP/1.1 200 OK\r\n") << "run inside scripts/offline-net";
    int firstListener = -1;
    const auto streamAlone = headOf (askFrom (kSlowPhone, streamRequest, false, tookMs, &firstListener));
    ASSERT_EQ (streamAlone.substr (0, 17), "HTTP/1.1 200 OK\r\n");
    ASSERT_TRUE (process_probe::eventually ([&] { return listeners.count() == 1; }, 5000));

    // Every address takes all the connections it may hold, each a request
    // that comes a byte every 100 ms: not whole before its deadline.
    const std::string trickled = "GET /discover HTTP/1.1\r\nHost: 10.77.0.1:3000\r\nUser-Agent: slow\r\n\r\n";
    std::vector<int> crowd;

    for (int a = 0; a < kSlowAddresses; ++a)
    {
        for (int i = 0; i < Admission::maxWorkersPerAddress; ++i)
        {
            const int fd = connectFrom (addresses[(size_t) a]);
            ASSERT_GE (fd, 0) << addresses[(size_t) a] << " connection " << i;
            ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) | O_NONBLOCK);
            crowd.push_back (fd);
        }
    }

    std::atomic<bool> trickling { true };
    const auto crowdStart = Clock::now();

    std::thread trickler ([&]
    {
        for (size_t at = 0; at < trickled.size() && trickling; ++at)
        {
            for (int fd : crowd)
                ::send (fd, trickled.data() + at, 1, MSG_DONTWAIT | MSG_NOSIGNAL);

            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    });

    struct Stop
    {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Stop() { flag = false; thread.join(); }
    } stop { trickling, trickler };

    // While the crowd trickles (until before the first of it reaches its
    // deadline), the phone asks, starts listening, and asks again.
    std::vector<int> discoverMs;
    int streamMs = -1;
    int secondListener = -1;

    for (int step = 0; step < 4; ++step)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (300));

        if (step == 1)
        {
            EXPECT_EQ (headOf (askFrom (kSlowPhone, streamRequest, false, streamMs, &secondListener)), streamAlone)
                << "the phone's listener, behind the crowd";
            continue;
        }

        EXPECT_EQ (askFrom (kSlowPhone, discoverRequest, true, tookMs), discoverAlone) << "the phone's /discover, step " << step;
        discoverMs.push_back (tookMs);
    }

    const int crowdMs = msSince (crowdStart);
    EXPECT_TRUE (process_probe::eventually ([&] { return listeners.count() == 2; }, kPhoneBoundMs))
        << "the phone's listener was not registered";

    std::cout << "[ measured ] " << crowd.size() << " slow requests from " << kSlowAddresses
              << " addresses; within " << crowdMs << " ms of them the phone's /discover took";

    for (int ms : discoverMs)
        std::cout << " " << ms;

    std::cout << " ms, its /stream header " << streamMs << " ms" << std::endl;

    for (int ms : discoverMs)
        EXPECT_LT (ms, kPhoneBoundMs) << "the phone's /discover waited behind the slow requests";

    EXPECT_LT (streamMs, kPhoneBoundMs) << "the phone's /stream waited behind the slow requests";

    for (int fd : crowd)
        ::close (fd);

    for (int fd : { firstListener, secondListener })
        if (fd >= 0)
            ::close (fd);

    server.stop();
}
