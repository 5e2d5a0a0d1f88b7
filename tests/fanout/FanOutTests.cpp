// The MP3 fan-out over real listener sockets: byte-identical streams, failed
// listeners dropped in the same pass, the stall rule, and bounded writes.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "../support/TestClient.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

using namespace test_client;

namespace
{
::testing::AssertionResult sameBytes (const std::string& got, const std::string& expected)
{
    if (got == expected)
        return ::testing::AssertionSuccess();

    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i])
        ++i;

    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                         << ", first difference at byte " << i;
}

/** A listener that reads everything on a thread of its own. Its large receive
    buffer takes whole batches even when the test machine is slow to schedule it. */
struct Reader
{
    static constexpr int kReceiveBuffer = 8 << 20;

    explicit Reader (int receiveBuffer = kReceiveBuffer)
    {
        connected = client.connect (3000, receiveBuffer)
                 && client.send ("GET /stream HTTP/1.1\r\n\r\n")
                 && client.readHeader().find ("audio/mpeg") != std::string::npos;

        thread = std::thread ([this]
        {
            while (! done)
            {
                pollfd p { client.fd, POLLIN, 0 };

                if (::poll (&p, 1, 10) <= 0)
                    continue;

                char buf[65536];
                const auto n = ::recv (client.fd, buf, sizeof (buf), 0);

                if (n <= 0)
                    break;

                std::lock_guard<std::mutex> lock (mutex);
                bytes.append (buf, (size_t) n);
            }
        });
    }

    ~Reader()
    {
        done = true;
        thread.join();
    }

    size_t size()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return bytes.size();
    }

    std::string waitFor (size_t n, int timeoutMs = 5000)
    {
        const auto t0 = Clock::now();

        while (size() < n && msSince (t0) < timeoutMs)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));

        std::lock_guard<std::mutex> lock (mutex);
        return bytes;
    }

    TestClient client;
    bool connected = false;
    std::atomic<bool> done { false };
    std::mutex mutex;
    std::string bytes;
    std::thread thread;
};

struct FanOut : ::testing::Test
{
    // The server registers /stream listeners; the test plays the streaming
    // thread and hands them batches.
    Listeners listeners;
    HttpServer server { listeners, nullptr };

    void SetUp() override
    {
        ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override { server.stop(); }

    void waitForListeners (int n)
    {
        const auto t0 = Clock::now();

        while (listeners.count() != n && msSince (t0) < 3000)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));

        ASSERT_EQ (listeners.count(), n);
    }

    /** A listener's stall count, found by its peer's port: listeners are
        registered on threads of their own, so not always in the order in which
        they connected. */
    int stallCountOf (const TestClient& c) { return TestSeams::stallCountOfPeer (listeners, c.localPort()); }

    /** The server's end of a registered listener. Only the fan-out writes to
        it, and the tests drive the fan-out, so the tests may use it too. */
    int serverSocketOf (const TestClient& c) { return TestSeams::socketOfPeer (listeners, c.localPort()); }

    /** Waits until the server's end of a listener has seen its peer's FIN or
        reset, so that the next pass meets a peer that is really gone. */
    bool waitUntilPeerGone (int serverSocket)
    {
        pollfd p { serverSocket, POLLRDHUP, 0 };
        return p.fd >= 0 && ::poll (&p, 1, 5000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    /** Fills the server's end of a listener until a send would block, and
        returns what went in. A socket counts as writable again only once a
        third of its send buffer has drained, far more than a peer with pinned
        small buffers can ever take, so the listener stays unwritable for as
        long as the test runs, however slowly it runs. */
    static std::string fillUntilBlocked (int serverSocket)
    {
        const std::string chunk (4096, '\xff');
        std::string filled;

        for (;;)
        {
            const auto n = ::send (serverSocket, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);

            if (n <= 0)
            {
                EXPECT_TRUE (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror (errno);
                return filled;
            }

            filled.append (chunk.data(), (size_t) n);
        }
    }

    // Batches come many times faster than in real time, but not back to back:
    // a burst of hundreds of kilobytes would outrun the peers' delayed
    // acknowledgements and make even a healthy listener miss a batch.
    static void pace() { std::this_thread::sleep_for (std::chrono::milliseconds (1)); }

    static std::vector<uint8_t> batch (int index, size_t size = 960)
    {
        std::vector<uint8_t> b (size);

        for (size_t i = 0; i < size; ++i)
            b[i] = (uint8_t) (index * 31 + i * 7);

        return b;
    }
};
} // namespace

TEST_F (FanOut, ListenersGetByteIdenticalStreams)
{
    Reader a, b;
    ASSERT_TRUE (a.connected && b.connected);
    waitForListeners (2);

    std::string expected;

    for (int i = 0; i < 200; ++i)
    {
        const auto bytes = batch (i, 960 + (size_t) (i % 3) * 1000);
        expected.append (bytes.begin(), bytes.end());
        listeners.send (bytes);
        pace();
    }

    EXPECT_TRUE (sameBytes (a.waitFor (expected.size()), expected));
    EXPECT_TRUE (sameBytes (b.waitFor (expected.size()), expected));
    EXPECT_EQ (listeners.count(), 2);
}

TEST_F (FanOut, AListenerThatSentAResetIsDroppedInTheSamePass)
{
    Reader healthy;
    TestClient gone;
    ASSERT_TRUE (gone.connect() && gone.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE (gone.readHeader().empty());
    waitForListeners (2);

    const int toGone = serverSocketOf (gone);
    listeners.send (batch (0));
    gone.reset();
    ASSERT_TRUE (waitUntilPeerGone (toGone));

    listeners.send (batch (1));
    EXPECT_EQ (listeners.count(), 1);

    std::string expected;
    for (int i : { 0, 1 })
    {
        const auto b = batch (i);
        expected.append (b.begin(), b.end());
    }

    EXPECT_TRUE (sameBytes (healthy.waitFor (expected.size()), expected));
}

TEST_F (FanOut, AListenerThatHungUpIsDroppedByTheFirstFailedWrite)
{
    TestClient gone;
    ASSERT_TRUE (gone.connect() && gone.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE (gone.readHeader().empty());
    waitForListeners (1);
    const int toGone = serverSocketOf (gone);
    gone.close(); // orderly close: the first write draws a reset, the next one fails
    ASSERT_TRUE (waitUntilPeerGone (toGone));

    int passes = 0;
    while (listeners.count() > 0 && passes < 5)
    {
        listeners.send (batch (passes));
        ++passes;
    }

    EXPECT_EQ (listeners.count(), 0);
    EXPECT_LE (passes, 2);
}

TEST_F (FanOut, AStalledListenerMissesBatchesAndIsDroppedOnThe128th)
{
    // The stalled peer never reads, and its receive buffer and window are
    // pinned to a few kilobytes before it connects: whatever its kernel later
    // does with its queue, it can never take more than that.
    Reader healthy;
    TestClient stalled;
    ASSERT_TRUE (stalled.connect (3000, 4096, 4096) && stalled.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE (stalled.readHeader().empty());
    waitForListeners (2);

    const int toStalled = serverSocketOf (stalled);
    ASSERT_GE (toStalled, 0);
    const auto filled = fillUntilBlocked (toStalled);
    ASSERT_FALSE (HasFailure());

    std::string expected;
    int index = 0;

    auto pass = [&]
    {
        const auto b = batch (index++);
        expected.append (b.begin(), b.end());
        listeners.send (b);
        pace();
    };

    // Each pass is a missed batch, counted.
    const auto t0 = Clock::now();

    for (int missed = 1; missed < Listeners::maxStallCount; ++missed)
    {
        pass();
        ASSERT_EQ (stallCountOf (stalled), missed);
    }

    EXPECT_EQ (listeners.count(), 2);

    pass();
    EXPECT_EQ (listeners.count(), 1);
    std::cout << "[ measured ] " << Listeners::maxStallCount << " passes with a stalled listener: "
              << msSince (t0) << " ms" << std::endl;

    // The healthy one lost nothing.
    EXPECT_TRUE (sameBytes (healthy.waitFor (expected.size()), expected));
    EXPECT_EQ (stallCountOf (healthy.client), 0);

    // The stalled one got none of the batches, not even part of one: only what
    // was queued before it stalled, then a clean end.
    bool closed = false;
    const auto got = stalled.readAll (10000, &closed);
    EXPECT_TRUE (closed);
    EXPECT_TRUE (sameBytes (got, filled));
}

// Every listener's readiness comes from one query per pass; a listener dropped
// early in the pass must not hand its verdict to the ones after it.
TEST_F (FanOut, EachListenerIsJudgedByItsOwnReadinessWhenOneBeforeItIsDropped)
{
    // Registered one at a time, so that the list holds them in this order.
    TestClient gone, stalled;
    ASSERT_TRUE (gone.connect() && gone.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE (gone.readHeader().empty());
    waitForListeners (1);
    ASSERT_TRUE (stalled.connect (3000, 4096, 4096) && stalled.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE (stalled.readHeader().empty());
    waitForListeners (2);
    Reader healthy;
    ASSERT_TRUE (healthy.connected);
    waitForListeners (3);

    const int toGone = serverSocketOf (gone);
    fillUntilBlocked (serverSocketOf (stalled));
    ASSERT_FALSE (HasFailure());
    gone.reset();
    ASSERT_TRUE (waitUntilPeerGone (toGone));

    std::string expected;

    for (int i = 0; i < 3; ++i)
    {
        const auto b = batch (i);
        expected.append (b.begin(), b.end());
        listeners.send (b);
        pace();

        EXPECT_EQ (listeners.count(), 2);
        EXPECT_EQ (stallCountOf (stalled), i + 1);
        EXPECT_EQ (stallCountOf (healthy.client), 0);
    }

    EXPECT_TRUE (sameBytes (healthy.waitFor (expected.size()), expected));
}

TEST_F (FanOut, APartlyWrittenBatchClosesTheListenerWithinTheWriteBudget)
{
    // What a listener takes while it reads nothing at all depends on the
    // kernel's buffer settings, so it is measured, on listeners made as the
    // two below are. The batch lies halfway between: the slow listener can take
    // only a part of it, and the healthy one all of it even if its reader is
    // not scheduled once during the pass, as happens on a busy machine.
    constexpr int kSlowBuffer = 4096;
    const auto takes = [&] (int receiveBuffer) -> size_t
    {
        TestClient probe;
        EXPECT_TRUE (probe.connect (3000, receiveBuffer) && probe.send ("GET /stream HTTP/1.1\r\n\r\n"));
        EXPECT_FALSE (probe.readHeader().empty());
        waitForListeners (1);
        const auto n = fillUntilBlocked (serverSocketOf (probe)).size();
        listeners.closeAll();
        return n;
    };

    const auto slowTakes = takes (kSlowBuffer);
    const auto healthyTakes = takes (Reader::kReceiveBuffer);
    ASSERT_FALSE (HasFailure());
    std::cout << "[ measured ] unread, a listener takes " << slowTakes << " bytes with a " << kSlowBuffer
              << "-byte receive buffer, " << healthyTakes << " with a large one" << std::endl;

    // Each side of the batch keeps a margin of at least a loopback segment.
    ASSERT_GT (healthyTakes, slowTakes + 2 * 65536) << "these buffers cannot tell a slow listener from a healthy one";
    const auto bigSize = (slowTakes + healthyTakes) / 2;

    Reader healthy;
    TestClient slow;
    ASSERT_TRUE (healthy.connected);
    ASSERT_TRUE (slow.connect (3000, kSlowBuffer) && slow.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE (slow.readHeader().empty());
    waitForListeners (2);

    const auto big = batch (7, bigSize);
    const auto t0 = Clock::now();
    listeners.send (big);
    const int took = msSince (t0);
    std::cout << "[ measured ] pass with a listener that cannot take its batch: " << took << " ms" << std::endl;

    EXPECT_EQ (listeners.count(), 1);
    EXPECT_LT (took, 500);

    // The slow one gets a clean end, never the rest of a frame from a later batch.
    const auto small = batch (8);
    listeners.send (small);
    std::string expected (big.begin(), big.end());
    expected.append (small.begin(), small.end());
    EXPECT_TRUE (sameBytes (healthy.waitFor (expected.size()), expected));

    bool closed = false;
    const auto got = slow.readAll (3000, &closed);
    EXPECT_TRUE (closed);
    EXPECT_LT (got.size(), big.size());
    EXPECT_TRUE (sameBytes (got, std::string (big.begin(), big.begin() + (std::ptrdiff_t) got.size())));
}

TEST_F (FanOut, NullSocketsAreErasedAndAnEmptyListIsLeftAlone)
{
    listeners.send (batch (0));
    EXPECT_EQ (listeners.count(), 0);

    TestSeams::addEmptyListener (listeners);
    TestSeams::setMp3ListenerCount (listeners, 1);

    listeners.send (batch (1));
    EXPECT_EQ (listeners.count(), 0);
}
