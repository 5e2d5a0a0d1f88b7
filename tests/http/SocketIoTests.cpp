// Bounded socket work, on a real loopback connection whose reader stops
// reading: a write takes what the socket has room for and comes back at its
// deadline, never blocks past it, and tells a dead connection from a full one.

#include "net/SocketIo.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

/** A connected pair on loopback, with small buffers so that a few hundred
    kilobytes fill them. */
struct Connection
{
    Connection()
    {
        EXPECT_TRUE (listener.createListener (0, "127.0.0.1"));
        EXPECT_TRUE (reader.connect ("127.0.0.1", listener.getBoundPort(), 2000));
        writer.reset (listener.waitForNextConnection());
        EXPECT_NE (writer, nullptr);

        const int small = 16384;
        ::setsockopt (writer->getRawSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof (small));
        ::setsockopt (reader.getRawSocketHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));
    }

    juce::StreamingSocket listener, reader;
    std::unique_ptr<juce::StreamingSocket> writer;
};

long long msSince (Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - t0).count();
}
} // namespace

TEST (SocketIo, AWriteTakesWhatFitsAndReturnsAtItsDeadline)
{
    Connection c;
    ASSERT_NE (c.writer, nullptr);
    const std::vector<char> data (4 << 20, 'x'); // far more than both buffers hold

    // The reader never reads: the write must come back on its own, with part
    // of the data sent. Bounds are wide: this proves the return, not a speed.
    auto t0 = Clock::now();
    const int first = SocketIo::writeWithin (*c.writer, data.data(), (int) data.size(), 300);
    EXPECT_GE (msSince (t0), 250);
    EXPECT_LT (msSince (t0), 20000);
    EXPECT_GT (first, 0);
    EXPECT_LT (first, (int) data.size());

    // Full: nothing more fits, and that is 0 bytes, not a failure.
    t0 = Clock::now();
    EXPECT_EQ (SocketIo::writeWithin (*c.writer, data.data(), 1, 100), 0);
    EXPECT_LT (msSince (t0), 20000);
    EXPECT_EQ (SocketIo::waitFor (c.writer->getRawSocketHandle(), POLLOUT, 0), 0);

    // What the reader takes makes room again.
    std::vector<char> sink (1 << 20);
    int taken = 0;
    while (taken < first && SocketIo::waitFor (c.reader.getRawSocketHandle(), POLLIN, 2000) == 1)
        taken += c.reader.read (sink.data(), (int) sink.size(), false);
    EXPECT_EQ (taken, first) << "every byte written arrived";
    EXPECT_GT (SocketIo::writeWithin (*c.writer, data.data(), 1000, 2000), 0);
}

TEST (SocketIo, ADeadConnectionFailsAtOnce)
{
    Connection c;
    ASSERT_NE (c.writer, nullptr);
    const std::vector<char> data (1 << 20, 'x');
    SocketIo::writeWithin (*c.writer, data.data(), (int) data.size(), 100); // fills the buffers

    // The reader goes with bytes unread, so its side resets the connection;
    // no signal may end the process (nobody here ignores SIGPIPE).
    c.reader.close();
    int result = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = SocketIo::writeWithin (*c.writer, data.data(), (int) data.size(), 100);
    EXPECT_EQ (result, -1);
    EXPECT_LT (msSince (t0), 20000);

    juce::StreamingSocket neverConnected;
    EXPECT_EQ (SocketIo::writeWithin (neverConnected, data.data(), 1, 100), -1);
    EXPECT_EQ (SocketIo::waitFor (-1, POLLIN, 100), -1);
}

TEST (SocketIo, WaitForSaysReadyNotYetAndGone)
{
    Connection c;
    ASSERT_NE (c.writer, nullptr);
    const int handle = c.reader.getRawSocketHandle();

    const auto t0 = Clock::now();
    EXPECT_EQ (SocketIo::waitFor (handle, POLLIN, 100), 0) << "nothing sent yet";
    EXPECT_GE (msSince (t0), 80);
    EXPECT_EQ (SocketIo::waitFor (handle, POLLIN, -5), 0) << "a deadline gone by: a look, no wait";

    ASSERT_EQ (c.writer->write ("a", 1), 1);
    EXPECT_EQ (SocketIo::waitFor (handle, POLLIN, 5000), 1);

    EXPECT_LE (SocketIo::msUntil (juce::Time::getMillisecondCounter()), 0);
    EXPECT_GT (SocketIo::msUntil (juce::Time::getMillisecondCounter() + 10000), 9000);
    EXPECT_LT (SocketIo::msUntil (juce::Time::getMillisecondCounter() - 50), 0) << "a deadline passed is negative";
}
