// The relay thread without a real Icecast: what it reports and that a stop
// request ends it quickly in every wait (a resolver that never answers is in
// RelayLookupTests.cpp, the end-to-end behaviour against a real server in
// test_relay.py).

#include "AudioStreamer.h"
#include "relay/IcecastRelay.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
constexpr const char* kSecret = "never-Sh0wn-pw";

RelayConfig configFor (int port)
{
    const auto text = "url = icecast://127.0.0.1:" + std::to_string (port) + "/vorna.mp3\npassword = " + kSecret + "\n";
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

/** A loopback TCP port that completes handshakes (the kernel's backlog) but
    never answers: a server that hangs after accepting. */
struct SilentServer
{
    SilentServer()
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (fd, (sockaddr*) &a, sizeof a);
        ::listen (fd, 8);
        socklen_t len = sizeof a;
        ::getsockname (fd, (sockaddr*) &a, &len);
        port = ntohs (a.sin_port);
    }

    ~SilentServer() { ::close (fd); }

    /** Whether a connection waits to be accepted, within the time given. */
    bool hasPendingConnection (int timeoutMs) const
    {
        pollfd p { fd, POLLIN, 0 };
        return ::poll (&p, 1, timeoutMs) == 1;
    }

    int fd = -1;
    int port = 0;
};

/** A stand-in for Icecast on loopback: it refuses a source without a password
    (as Icecast challenges libshout) and takes one with, then reads what it
    sends at a given pace; 0 bytes a second is a server that stopped reading.
    A new connection replaces the one it serves. Its receive buffer is small,
    so that the pace shows at the sender soon. */
class FakeIcecast
{
public:
    explicit FakeIcecast (int bytesPerSecond) : pace (bytesPerSecond)
    {
        fd = ::socket (AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (fd, (sockaddr*) &a, sizeof a);
        ::listen (fd, 8);
        socklen_t len = sizeof a;
        ::getsockname (fd, (sockaddr*) &a, &len);
        port = ntohs (a.sin_port);
        thread = std::thread ([this] { serve(); });
    }

    ~FakeIcecast()
    {
        running = false;
        thread.join();
        ::close (fd);
    }

    int port = 0;
    std::atomic<int> sources { 0 };

private:
    bool readable (int socket, int timeoutMs) const
    {
        pollfd p { socket, POLLIN, 0 };
        return ::poll (&p, 1, timeoutMs) == 1;
    }

    void serve()
    {
        while (running)
        {
            if (! readable (fd, 20))
                continue;

            const int client = ::accept (fd, nullptr, nullptr);

            if (client < 0)
                continue;

            std::string request;
            char buffer[4096];

            while (running && request.find ("\r\n\r\n") == std::string::npos && readable (client, 2000))
            {
                const auto n = ::recv (client, buffer, sizeof buffer, 0);

                if (n <= 0)
                    break;

                request.append (buffer, (size_t) n);
            }

            if (request.find ("Authorization:") == std::string::npos)
            {
                const std::string refused = "HTTP/1.0 401 Authentication Required\r\nContent-Length: 0\r\n\r\n";
                ::send (client, refused.data(), refused.size(), MSG_NOSIGNAL);
                ::close (client);
                continue;
            }

            const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
            ::send (client, ok.data(), ok.size(), MSG_NOSIGNAL);
            ++sources;

            // Every 10 ms a hundredth of the pace, until the source goes or
            // another connection comes.
            while (running && ! readable (fd, 10))
            {
                if (pace > 0)
                {
                    const auto n = ::recv (client, buffer, (size_t) std::min<int> (pace / 100, (int) sizeof buffer), MSG_DONTWAIT);

                    if (n == 0)
                        break;
                }
            }

            ::close (client);
        }
    }

    const int pace;
    int fd = -1;
    std::atomic<bool> running { true };
    std::thread thread;
};

/** Feeds a relay valid 320 kbit/s frames far faster than real time, so that
    the buffers between it and a slow server fill within a second or two. */
class FastFeeder
{
public:
    explicit FastFeeder (IcecastRelay& r) : relay (r)
    {
        thread = std::thread ([this]
        {
            std::vector<uint8_t> frames (960 * 4, 0);

            for (size_t i = 0; i < frames.size(); i += 960)
            {
                frames[i] = 0xff;
                frames[i + 1] = 0xfb;
                frames[i + 2] = 0xe4;
                frames[i + 3] = 0x44;
            }

            while (running)
            {
                relay.push (frames.data(), frames.size());
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });
    }

    ~FastFeeder()
    {
        running = false;
        thread.join();
    }

private:
    IcecastRelay& relay;
    std::atomic<bool> running { true };
    std::thread thread;
};

/** The pauses after attempts that went on air, as the status shows them:
    from the moment the relay says it retries to the moment its attempt count
    goes up. */
std::vector<int> retryPauses (IcecastRelay& relay, size_t count, int timeoutMs)
{
    std::vector<int> pauses;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    bool onAir = false, waiting = false;
    int64_t attemptsThen = 0;
    auto since = std::chrono::steady_clock::now();

    while (pauses.size() < count && std::chrono::steady_clock::now() < end)
    {
        const auto s = relay.getStatus();

        if (s.state == IcecastRelay::State::onAir)
            onAir = true;

        if (onAir && ! waiting && s.state == IcecastRelay::State::retrying)
        {
            onAir = false;
            waiting = true;
            attemptsThen = s.attempts;
            since = std::chrono::steady_clock::now();
        }
        else if (waiting && s.attempts > attemptsThen)
        {
            waiting = false;
            pauses.push_back ((int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - since).count());
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return pauses;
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

std::chrono::milliseconds timeToStop (IcecastRelay& relay)
{
    const auto t0 = std::chrono::steady_clock::now();
    relay.stop();
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - t0);
}
} // namespace

TEST (IcecastRelay, WithoutAConfigurationItIsOffAndTakesNothing)
{
    IcecastRelay relay;
    relay.start (RelayConfig(), 48000, 2, 320);

    const uint8_t frame[4] = { 0xff, 0xfb, 0xe4, 0x44 };
    relay.push (frame, sizeof frame);

    const auto s = relay.getStatus();
    EXPECT_EQ (s.state, IcecastRelay::State::off);
    EXPECT_EQ (s.describe(), "RELAY OFF");
    EXPECT_EQ (s.attempts, 0);
    EXPECT_EQ (s.framesIn, 0);
}

TEST (IcecastRelay, AConfigErrorIsReportedAndNothingIsTried)
{
    IcecastRelay relay;
    const std::string text = std::string ("url = icecast://h:70000/m\npassword = ") + kSecret + "\n";
    relay.start (RelayConfig::parse (text.data(), text.size()), 48000, 2, 320);
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    const auto s = relay.getStatus();
    EXPECT_EQ (s.state, IcecastRelay::State::configError);
    EXPECT_EQ (s.describe(), "RELAY CONFIG ERROR: URL PORT IS OUT OF RANGE (1-65535)");
    EXPECT_EQ (s.attempts, 0);
    EXPECT_FALSE (s.toStatusFields().contains (kSecret));
}

TEST (IcecastRelay, APasswordOnALineOfItsOwnShowsNowhere)
{
    // The screen shouts its line in capitals, so the secret is looked for in
    // any case.
    IcecastRelay relay;
    const std::string text = "url = icecast://127.0.0.1:8000/m\nc2VjcmV0==\n";
    relay.start (RelayConfig::parse (text.data(), text.size()), 48000, 2, 320);

    const auto s = relay.getStatus();
    EXPECT_EQ (s.state, IcecastRelay::State::configError);
    EXPECT_EQ (s.describe(), "RELAY CONFIG ERROR: UNKNOWN KEY ON LINE 2");
    EXPECT_FALSE (s.toStatusFields().containsIgnoreCase ("c2VjcmV0")) << s.toStatusFields();
}

TEST (IcecastRelay, ARefusedConnectionIsRetriedWithAReason)
{
    IcecastRelay relay;
    relay.start (configFor (closedPort()), 48000, 2, 320);

    ASSERT_TRUE (eventually ([&] { return relay.getStatus().state == IcecastRelay::State::retrying; }));
    const auto s = relay.getStatus();
    EXPECT_EQ (s.describe(), "RELAY RETRYING (CANNOT CONNECT)");
    EXPECT_EQ (s.target, "127.0.0.1/vorna.mp3");
    EXPECT_GE (s.attempts, 1);
    EXPECT_FALSE (s.toStatusFields().contains (kSecret));

    // Second attempt after 1 s, the third 2 s later.
    EXPECT_TRUE (eventually ([&] { return relay.getStatus().attempts >= 2; }, 5000));
    EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));
}

TEST (IcecastRelay, RetryingAllSessionLongDoesNotPileUpMemory)
{
    // A server that stays unreachable is retried for as long as the DAW runs;
    // with the back-off cut to a millisecond, hundreds of attempts show what
    // each one leaves behind. The heap's bytes in use come from glibc's malloc
    // (a sanitizer's allocator reports none, and there this cannot fail).
    IcecastRelay relay;
    relay.setTiming ({ 1, 1, 10000, 10000, 10000 });
    relay.start (configFor (closedPort()), 48000, 2, 320);

    ASSERT_TRUE (eventually ([&] { return relay.getStatus().attempts >= 20; }));
    const auto first = relay.getStatus().attempts;
    const auto before = ::mallinfo2().uordblks;
    ASSERT_TRUE (eventually ([&] { return relay.getStatus().attempts >= first + 500; }, 30000));
    const auto after = ::mallinfo2().uordblks;
    const auto made = relay.getStatus().attempts - first;
    EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));

    const auto grown = (long long) after - (long long) before;
    std::cout << "[ measured ] heap grew by " << grown << " bytes over " << made << " attempts" << std::endl;
    EXPECT_LT (grown, 64 * 1024) << grown / std::max<int64_t> (made, 1) << " bytes per attempt";
}

TEST (IcecastRelay, StopEndsAnAttemptThatTheServerNeverAnswers)
{
    SilentServer server;
    IcecastRelay relay;
    relay.start (configFor (server.port), 48000, 2, 320);

    // The attempt is under way once its connection waits in the server's backlog.
    ASSERT_TRUE (server.hasPendingConnection (10000)) << "the relay never connected";
    EXPECT_EQ (relay.getStatus().state, IcecastRelay::State::connecting);
    EXPECT_EQ (relay.getStatus().describe(), "RELAY CONNECTING 127.0.0.1/vorna.mp3");
    EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));
    EXPECT_EQ (relay.getStatus().state, IcecastRelay::State::off);
}

TEST (IcecastRelay, TheEngineReadsRelayConfAtStartAndStopsTheRelayWithinItsBound)
{
    SilentServer server;
    auto home = juce::File::createTempFile ("relay-home");
    home.getChildFile ("vorna").createDirectory();
    home.getChildFile ("vorna/relay.conf").replaceWithText ("url = icecast://127.0.0.1:" + juce::String (server.port)
                                                            + "/engine.mp3\npassword = " + kSecret + "\n");
    ::setenv ("XDG_CONFIG_HOME", home.getFullPathName().toRawUTF8(), 1);

    AudioStreamer streamer;
    streamer.setFormat (48000, 2);
    streamer.createRing (48000 * 4 * 2);
    streamer.startThread();

    ASSERT_TRUE (eventually ([&] { return streamer.getRelay().getStatus().state == IcecastRelay::State::connecting; }));
    EXPECT_EQ (streamer.getRelay().getStatus().target, "127.0.0.1/engine.mp3");
    EXPECT_TRUE (streamer.isListening());

    const auto t0 = std::chrono::steady_clock::now();
    streamer.shutdown();
    EXPECT_LT (std::chrono::steady_clock::now() - t0, std::chrono::milliseconds (1500));
    EXPECT_EQ (streamer.getRelay().getStatus().state, IcecastRelay::State::off);

    ::unsetenv ("XDG_CONFIG_HOME");
    home.deleteRecursively();
}

TEST (IcecastRelay, AServerThatNeverAnswersIsGivenUpOnAndRetried)
{
    SilentServer server;
    IcecastRelay relay;
    IcecastRelay::Timing t;
    t.connectTimeoutMs = 300;
    relay.setTiming (t);
    relay.start (configFor (server.port), 48000, 2, 320);

    ASSERT_TRUE (eventually ([&] { return relay.getStatus().state == IcecastRelay::State::retrying; }));
    EXPECT_EQ (relay.getStatus().describe(), "RELAY RETRYING (NO ANSWER FROM THE SERVER)");
    EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));
}

TEST (IcecastRelay, AnUplinkSlowerThanTheStreamIsNamedAndBackedOffMoreEachTime)
{
    // The server reads, only slower than the relay is fed: the socket keeps
    // taking bytes, yet the queue never empties.
    FakeIcecast server (100 * 1000);
    IcecastRelay relay;
    relay.setTiming ({ 100, 4000, 3000, 1000, 300, 400 });
    relay.start (configFor (server.port), 48000, 2, 320);
    const FastFeeder feeder (relay);

    // Each attempt is on air longer than counts as stable, and still the
    // wait starts at the slow uplink's least (0.4 s) and doubles.
    const auto pauses = retryPauses (relay, 3, 40000);
    ASSERT_EQ (pauses.size(), 3u);
    std::cout << "[ measured ] pauses " << pauses[0] << ", " << pauses[1] << ", " << pauses[2] << " ms" << std::endl;
    EXPECT_GE (pauses[0], 350);
    EXPECT_GE (pauses[1], 700);
    EXPECT_GE (pauses[2], 1400);
    EXPECT_GT (pauses[2], pauses[1]);
    EXPECT_EQ (relay.getStatus().describe(), "RELAY RETRYING (UPLINK TOO SLOW)");
    EXPECT_GE (server.sources.load(), 3);
    EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));
}

TEST (IcecastRelay, AServerThatStopsReadingIsStalledNotSlow)
{
    FakeIcecast server (0);
    IcecastRelay relay;
    relay.setTiming ({ 100, 4000, 3000, 1000, 300, 400 });
    relay.start (configFor (server.port), 48000, 2, 320);
    const FastFeeder feeder (relay);

    ASSERT_TRUE (eventually ([&] { return relay.getStatus().state == IcecastRelay::State::onAir; }));
    ASSERT_TRUE (eventually ([&] { return relay.getStatus().state == IcecastRelay::State::retrying; }, 20000));
    EXPECT_EQ (relay.getStatus().describe(), "RELAY RETRYING (SERVER STALLED)");
    EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));
}

TEST (IcecastRelay, AnAttemptThatThrowsIsAFailureRetriedNotTheHostsEnd)
{
    // Allocations and thread starts inside an attempt, refused: the thread
    // lives on, says why, and the next attempt goes on air.
    const struct
    {
        std::function<void()> raise;
        const char* line;
    } cases[] = {
        { [] { throw std::bad_alloc(); }, "RELAY RETRYING (OUT OF MEMORY)" },
        { [] { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); },
          "RELAY RETRYING (OUT OF THREADS OR DESCRIPTORS)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        FakeIcecast server (1000 * 1000);
        IcecastRelay relay;
        relay.setTiming ({ 300, 600, 3000, 10000, 10000, 400 });
        std::atomic<int> thrown { 0 };
        TestSeams::beforeEveryAttempt (relay, [&]
        {
            if (thrown.load() < 2)
            {
                ++thrown;
                c.raise();
            }
        });
        relay.start (configFor (server.port), 48000, 2, 320);

        ASSERT_TRUE (eventually ([&] { return relay.getStatus().describe() == c.line; }));
        ASSERT_TRUE (eventually ([&] { return relay.getStatus().state == IcecastRelay::State::onAir; }));
        EXPECT_EQ (thrown.load(), 2);
        EXPECT_EQ (relay.getStatus().attempts, 3);
        EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));
    }
}
