// The relay thread without a real Icecast: what it reports and that a stop
// request ends it quickly in every wait (the end-to-end behaviour against a
// real server is in test_relay.py).

#include "AudioStreamer.h"
#include "relay/IcecastRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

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

    int fd = -1;
    int port = 0;
};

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

    std::this_thread::sleep_for (std::chrono::milliseconds (300));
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

TEST (IcecastRelay, StopEndsAHostLookupThatNeverFinishes)
{
    // A name under .invalid never resolves; with no resolver reachable in a test
    // namespace the lookup may hang until its own time-out instead.
    IcecastRelay relay;
    const std::string text = std::string ("url = icecast://relay.vorna.invalid:8000/m\npassword = ") + kSecret + "\n";
    relay.start (RelayConfig::parse (text.data(), text.size()), 48000, 2, 320);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_LT (timeToStop (relay), std::chrono::milliseconds (1500));
}
