// The service's share of its host process, and how much one remote address may
// hold: the decision rule on a table of limits, the limits read live, the
// per-address slots, and the server's refusals on the wire.

#include "http/guards/AddressSlots.h"
#include "http/guards/Admission.h"
#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "http/guards/ServiceBudget.h"
#include "../support/TestClient.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <memory>
#include <set>
#include <vector>

using namespace test_client;

namespace
{
TEST (ServiceBudget, DescriptorRule)
{
    const struct { const char* name; int64_t limit, inUse, service, cost; bool allowed; } cases[] = {
        { "plenty",                             1024, 100,   0, 24, true  },
        { "service share reached exactly",      256, 100,  40, 24, true  },
        { "service share one over",              256, 100,  41, 24, false },
        { "last free ones reached exactly",      256, 168,   0, 24, true  },
        { "one of the last free ones",           256, 169,   0, 24, false },
        { "DAW holds nearly all, service none", 4096, 4040,  0,  1, false },
        { "a limit below the reserve",            64,  10,   0,  1, false },
        { "one listener at a raised limit",    65536, 300, 200,  1, true  },
        { "unlimited",                            -1, 9999, 9999, 24, true },
        { "count failed: nothing left",         1024,  -1,   0,  1, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ServiceBudget::allowsDescriptors ({ c.limit, c.inUse, c.service }, c.cost), c.allowed) << c.name;
}

TEST (ServiceBudget, ThreadRule)
{
    const struct { const char* name; int64_t limit, inUse, cost; bool allowed; } cases[] = {
        { "unlimited",                -1, 5000, 16, true  },
        { "room",                   4096,  100, 16, true  },
        { "reserve reached exactly", 4096, 4016, 16, true  },
        { "into the reserve",        4096, 4017, 16, false },
        { "count failed",            4096,   -1, 16, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ServiceBudget::allowsThreads ({ c.limit, c.inUse, 0 }, c.cost), c.allowed) << c.name;
}

/** Restores the process's descriptor limit as the test leaves. */
struct DescriptorLimit
{
    rlimit saved {};
    DescriptorLimit() { ::getrlimit (RLIMIT_NOFILE, &saved); }
    ~DescriptorLimit() { ::setrlimit (RLIMIT_NOFILE, &saved); }

    static void setSoft (rlim_t soft)
    {
        rlimit l {};
        ::getrlimit (RLIMIT_NOFILE, &l);
        l.rlim_cur = soft;
        ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &l), 0);
    }
};

TEST (ServiceBudget, ReadsTheLimitAndTheDescriptorsAtEachDecision)
{
    DescriptorLimit restore;
    DescriptorLimit::setSoft (1024);
    const auto before = ServiceBudget::descriptorsNow (0);
    EXPECT_EQ (before.limit, 1024);
    EXPECT_TRUE (ServiceBudget::allowsDescriptors (before, 24));

    // Lowered while running, as prlimit does from outside: the next decision
    // sees it.
    DescriptorLimit::setSoft ((rlim_t) before.inUse + 64 + 10);
    EXPECT_EQ (ServiceBudget::descriptorsNow (0).limit, before.inUse + 74);
    EXPECT_TRUE (ServiceBudget::allowsDescriptors (ServiceBudget::descriptorsNow (0), 10));

    std::vector<int> held;

    for (int i = 0; i < 5; ++i)
        held.push_back (::open ("/dev/null", O_RDONLY));

    const auto after = ServiceBudget::descriptorsNow (0);
    EXPECT_EQ (after.inUse, before.inUse + 5);
    EXPECT_FALSE (ServiceBudget::allowsDescriptors (after, 10));

    for (int fd : held)
        ::close (fd);
}

TEST (ServiceBudget, ConnectionsAcceptedInOneRunCountAgainstTheReserveAsTheyCome)
{
    // The event loop counts the process's descriptors once for a run of
    // accepts; each connection the run accepts is one more open from then
    // on, and one it refuses and closes is one fewer.
    Listeners listeners;
    Admission admission (listeners, nullptr, [] { return 0; });
    DescriptorLimit restore;
    DescriptorLimit::setSoft (1024);
    const auto inUse = ServiceBudget::descriptorsNow (0).inUse;
    DescriptorLimit::setSoft ((rlim_t) (inUse + ServiceBudget::reserveDescriptors + 2)); // room for two

    admission.beginAccepts();
    EXPECT_TRUE (admission.roomForConnection()) << "the first";
    EXPECT_TRUE (admission.roomForConnection()) << "the second";
    admission.closedAtAccept(); // the second refused for its address's share, and closed
    EXPECT_TRUE (admission.roomForConnection()) << "room again for the one the run closed";
    EXPECT_FALSE (admission.roomForConnection()) << "the reserve is reached within one run";
    admission.closedAtAccept();
    EXPECT_FALSE (admission.roomForConnection()) << "refused ones are closed, kept ones stay";
    admission.closedAtAccept();

    // The next run counts afresh, what other threads opened included.
    std::vector<int> held;

    for (int i = 0; i < 2; ++i)
        held.push_back (::open ("/dev/null", O_RDONLY));

    admission.beginAccepts();
    EXPECT_FALSE (admission.roomForConnection()) << "two opened elsewhere since the last run";

    for (int fd : held)
        ::close (fd);

    admission.beginAccepts();
    EXPECT_TRUE (admission.roomForConnection());
}

TEST (AddressSlots, EachAddressHasItsOwnSlots)
{
    AddressSlots slots (2);
    EXPECT_TRUE (slots.tryTake ("10.0.0.1"));
    EXPECT_TRUE (slots.tryTake ("10.0.0.1"));
    EXPECT_FALSE (slots.tryTake ("10.0.0.1"));
    EXPECT_TRUE (slots.tryTake ("10.0.0.2")) << "another address is not held up";

    slots.giveBack ("10.0.0.1");
    EXPECT_TRUE (slots.tryTake ("10.0.0.1"));

    slots.giveBack ("10.0.0.9"); // never taken: nothing happens
    slots.giveBack ("10.0.0.2");
    slots.giveBack ("10.0.0.2");
    EXPECT_EQ (slots.count ("10.0.0.2"), 0);
    EXPECT_EQ (slots.count ("10.0.0.1"), 2);
}

TEST (AddressSlots, KeptSlotsLastAsLongAsWhatTheyWereKeptFor)
{
    std::set<std::string> pending;
    AddressSlots slots (2, [&] (const std::string& key) { return pending.count (key) > 0; });

    for (const auto* key : { "a", "b" })
    {
        ASSERT_TRUE (slots.tryTake ("10.0.0.1"));
        pending.insert (key);
        slots.keep ("10.0.0.1", key);
    }

    EXPECT_FALSE (slots.tryTake ("10.0.0.1"));

    pending.erase ("a"); // connected, or timed out
    EXPECT_TRUE (slots.tryTake ("10.0.0.1"));
    EXPECT_FALSE (slots.tryTake ("10.0.0.1"));

    pending.clear();
    slots.giveBack ("10.0.0.1");
    EXPECT_EQ (slots.count ("10.0.0.1"), 0);
}

//==============================================================================
const std::string kListenersFull = "HTTP/1.1 503 Service Unavailable\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "Content-Length: 20\r\n"
                                   "Retry-After: 10\r\n"
                                   "Connection: close\r\n"
                                   "Access-Control-Allow-Origin: *\r\n"
                                   "\r\n"
                                   "Too many listeners.\n";

const std::string kWorkersBusy = "HTTP/1.1 503 Service Unavailable\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "Content-Length: 40\r\n"
                                 "Retry-After: 2\r\n"
                                 "Connection: close\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "\r\n"
                                 "Too many connections from this address.\n";

struct Server : ::testing::Test
{
    Listeners listeners;
    HttpServer server { listeners, nullptr };

    void SetUp() override { ASSERT_TRUE (server.start (3000, { 48000, 2, 320 })); }
    void TearDown() override { server.stop(); }
};

TEST_F (Server, StreamOverTheListenerCapGets503WithRetryAfter)
{
    TestSeams::setMp3ListenerCount (listeners, Admission::maxListeners - 1);
    TestClient last;
    ASSERT_TRUE (last.connect());
    last.send ("GET /stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ (last.readHeader().substr (0, 15), "HTTP/1.1 200 OK") << "the 200th listener is taken";

    // Registered just after its header went out; the count is set over it then.
    for (int i = 0; i < 300 && listeners.count() != 1; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    ASSERT_EQ (listeners.count(), 1);

    TestSeams::setMp3ListenerCount (listeners, Admission::maxListeners);

    for (const auto* path : { "/stream", "/stream.mp3" })
        EXPECT_EQ (exchange (std::string ("GET ") + path + " HTTP/1.1\r\n\r\n"), kListenersFull) << path;
}

/** A TCP client whose connections come from a chosen address of the test network. */
int connectFrom (const char* source)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton (AF_INET, source, &local.sin_addr);

    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons (3000);
    ::inet_pton (AF_INET, "10.77.0.1", &remote.sin_addr);

    if (::bind (fd, (sockaddr*) &local, sizeof (local)) != 0 || ::connect (fd, (sockaddr*) &remote, sizeof (remote)) != 0)
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

std::string readUntilClosed (int fd, int timeoutMs)
{
    std::string out;
    const auto t0 = Clock::now();

    while (msSince (t0) < timeoutMs)
    {
        pollfd p { fd, POLLIN, 0 };

        if (::poll (&p, 1, 50) <= 0)
            continue;

        char buffer[4096];
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

        if (n <= 0)
            break;

        out.append (buffer, (size_t) n);
    }

    return out;
}

TEST_F (Server, OneAddressHoldsAtMostItsWorkersAndIsRefusedAtOnce)
{
    // Silent peers hold their workers until the request deadline.
    std::vector<int> silent;

    for (int i = 0; i < Admission::maxWorkersPerAddress; ++i)
    {
        silent.push_back (connectFrom ("10.77.0.1"));
        ASSERT_GE (silent.back(), 0) << "the test network's address is missing: run inside scripts/offline-net";
    }

    // Workers are counted as the accept loop takes the connections.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    const int over = connectFrom ("10.77.0.1");
    ASSERT_GE (over, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ (readUntilClosed (over, 2000), kWorkersBusy);
    EXPECT_LT (msSince (t0), 1000) << "refused at once, not after the request deadline";
    ::close (over);

    // Loopback is the DAW's own machine, and not bounded per address.
    EXPECT_EQ (exchange ("GET /position HTTP/1.1\r\n\r\n").substr (0, 15), "HTTP/1.1 200 OK");

    for (int fd : silent)
        ::close (fd);
}
} // namespace
