// The relay while the system's resolver never answers, as on a network whose
// DNS server is gone. This program defines the resolver's entry points itself:
// the relay's own cancellable lookup (getaddrinfo_a and its companions) and the
// blocking getaddrinfo that libshout calls for TLS connections. For names under
// .hang.invalid they never finish; every other name goes to glibc.

#include "relay/IcecastRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace
{
std::atomic<int> blockedLookups { 0 };     // blocking getaddrinfo calls that hang
std::atomic<int> pendingRequests { 0 };    // getaddrinfo_a requests that hang
std::mutex requestsLock;
std::set<const gaicb*> hungRequests;

bool hangs (const char* name) noexcept
{
    static constexpr char suffix[] = ".hang.invalid";
    const auto n = name != nullptr ? std::strlen (name) : 0;
    return n >= sizeof suffix - 1 && std::strcmp (name + n - (sizeof suffix - 1), suffix) == 0;
}

bool isHung (const gaicb* request)
{
    std::lock_guard<std::mutex> lock (requestsLock);
    return hungRequests.count (request) > 0;
}

template <typename Function>
Function real (const char* name)
{
    return reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C" int getaddrinfo (const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (hangs (node))
    {
        blockedLookups.fetch_add (1);

        for (;;)
            ::pause();
    }

    static const auto next = real<int (*) (const char*, const char*, const addrinfo*, addrinfo**)> ("getaddrinfo");
    return next (node, service, hints, result);
}

extern "C" int getaddrinfo_a (int mode, gaicb* list[], int count, sigevent* notification)
{
    if (count == 1 && hangs (list[0]->ar_name))
    {
        std::lock_guard<std::mutex> lock (requestsLock);
        hungRequests.insert (list[0]);
        pendingRequests.fetch_add (1);
        return 0;
    }

    static const auto next = real<int (*) (int, gaicb*[], int, sigevent*)> ("getaddrinfo_a");
    return next (mode, list, count, notification);
}

extern "C" int gai_error (gaicb* request)
{
    if (isHung (request))
        return EAI_INPROGRESS;

    static const auto next = real<int (*) (gaicb*)> ("gai_error");
    return next (request);
}

extern "C" int gai_cancel (gaicb* request)
{
    // A resolver thread busy with a request cannot be cancelled either.
    if (isHung (request))
        return EAI_NOTCANCELED;

    static const auto next = real<int (*) (gaicb*)> ("gai_cancel");
    return next (request);
}

namespace
{
constexpr const char* kSecret = "never-Sh0wn-pw";

RelayConfig configFor (const std::string& url)
{
    const auto text = "url = " + url + "\npassword = " + kSecret + "\n";
    return RelayConfig::parse (text.data(), text.size());
}

bool eventually (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    return condition();
}

std::chrono::milliseconds timeToStop (IcecastRelay& relay)
{
    const auto t0 = std::chrono::steady_clock::now();
    relay.stop();
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t0);
}

/** A loopback port that nobody listens on: connections are refused. */
int closedPort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (fd, (sockaddr*) &a, sizeof a);
    socklen_t len = sizeof a;
    ::getsockname (fd, (sockaddr*) &a, &len);
    ::close (fd);
    return ntohs (a.sin_port);
}

// Within the engine's shutdown bound, with room for a busy machine.
constexpr auto stopBound = std::chrono::milliseconds (1500);
} // namespace

TEST (RelayLookup, StopEndsTheRelaysOwnLookupThatNeverFinishes)
{
    const int before = pendingRequests.load();
    IcecastRelay relay;
    relay.start (configFor ("icecast://relay.hang.invalid:8000/m"), 48000, 2, 320);

    ASSERT_TRUE (eventually ([&] { return pendingRequests.load() > before; })) << "the lookup never started";
    EXPECT_EQ (relay.getStatus().state, IcecastRelay::State::connecting);
    EXPECT_LT (timeToStop (relay), stopBound);
    EXPECT_EQ (relay.getStatus().state, IcecastRelay::State::off);
}

TEST (RelayLookup, StopEndsATlsLookupInsideLibshoutThatNeverFinishes)
{
    // TLS needs the name itself (certificate, server name, Host), so libshout
    // resolves it, blocking; the stop leaves that call behind.
    const int before = blockedLookups.load();
    IcecastRelay relay;
    relay.start (configFor ("icecast+tls://radio.hang.invalid:8443/m"), 48000, 2, 320);

    ASSERT_TRUE (eventually ([&] { return blockedLookups.load() > before; })) << "libshout never looked the name up";
    EXPECT_EQ (relay.getStatus().state, IcecastRelay::State::connecting);
    EXPECT_LT (timeToStop (relay), stopBound);
    EXPECT_EQ (relay.getStatus().state, IcecastRelay::State::off);
}

TEST (RelayLookup, AHangingTlsLookupIsGivenUpOnWithoutPilingUpThreads)
{
    const int before = blockedLookups.load();
    IcecastRelay relay;
    IcecastRelay::Timing t;
    t.connectTimeoutMs = 300;
    relay.setTiming (t);
    relay.start (configFor ("icecast+tls://piled.hang.invalid:8443/m"), 48000, 2, 320);

    ASSERT_TRUE (eventually ([&] { return relay.getStatus().state == IcecastRelay::State::retrying; }));
    EXPECT_EQ (relay.getStatus().describe(), "RELAY RETRYING (HOST LOOKUP TIMED OUT)");

    // Back-off 1 s, 2 s: by the third attempt a new lookup would have started
    // beside the first, which still hangs.
    ASSERT_TRUE (eventually ([&] { return relay.getStatus().attempts >= 3; }));
    EXPECT_EQ (blockedLookups.load(), before + 1);
    EXPECT_EQ (relay.getStatus().describe(), "RELAY RETRYING (HOST LOOKUP TIMED OUT)");
    EXPECT_LT (timeToStop (relay), stopBound);
}

TEST (RelayLookup, ATlsNameThatResolvesIsConnectedTo)
{
    // The lookup on its own thread hands its result back: localhost resolves
    // and nothing listens, so the connection is refused, not timed out.
    IcecastRelay relay;
    relay.start (configFor ("icecast+tls://localhost:" + std::to_string (closedPort()) + "/m"), 48000, 2, 320);

    ASSERT_TRUE (eventually ([&] { return relay.getStatus().state == IcecastRelay::State::retrying; }));
    EXPECT_EQ (relay.getStatus().describe(), "RELAY RETRYING (CANNOT CONNECT)");
    EXPECT_EQ (relay.getStatus().target, "localhost/m");
    EXPECT_LT (timeToStop (relay), stopBound);
}
