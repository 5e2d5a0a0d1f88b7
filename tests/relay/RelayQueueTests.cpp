// The hand-off between the streaming thread and the relay: whole frames in
// order, the oldest dropped and counted when full, intact under concurrency.

#include "relay/RelayQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// A 320 kbit/s MPEG-1 Layer III frame at 48000 Hz (960 bytes) or at 44100 Hz
// (1044 bytes, 1045 padded); the body carries the frame's number, and every
// other byte is derived from it, so a torn copy shows.
std::vector<uint8_t> frame (uint32_t number, int rate = 48000, bool padded = false)
{
    const int size = rate == 48000 ? 960 : 1044 + (padded ? 1 : 0);
    std::vector<uint8_t> f ((size_t) size);
    f[0] = 0xff;
    f[1] = 0xfb;
    f[2] = (uint8_t) (0xe0 | (rate == 48000 ? 0x04 : 0x00) | (padded ? 0x02 : 0x00));
    f[3] = 0x44;

    std::memcpy (f.data() + 4, &number, 4);

    for (size_t i = 8; i < f.size(); ++i)
        f[i] = (uint8_t) ((number * 131u + (uint32_t) i) & 0xff);

    return f;
}

uint32_t numberOf (const uint8_t* f, int size)
{
    uint32_t n = 0;
    std::memcpy (&n, f + 4, 4);

    for (int i = 8; i < size; ++i)
        if (f[i] != (uint8_t) ((n * 131u + (uint32_t) i) & 0xff))
            return 0xffffffff;

    return n;
}

void append (std::vector<uint8_t>& to, const std::vector<uint8_t>& f)
{
    to.insert (to.end(), f.begin(), f.end());
}
} // namespace

TEST (RelayQueue, HandsOverWholeFramesInOrder)
{
    RelayQueue q;
    q.allocate (16);

    std::vector<uint8_t> batch;
    append (batch, frame (1));
    append (batch, frame (2, 44100, true));
    append (batch, frame (3, 44100, false));
    q.pushFrames (batch.data(), batch.size());

    EXPECT_EQ (q.getNumQueued(), 3);
    EXPECT_EQ (q.getFramesPushed(), 3);

    uint8_t out[RelayQueue::maxFrameBytes];
    const std::vector<uint8_t> expected[] = { frame (1), frame (2, 44100, true), frame (3, 44100, false) };

    for (const auto& e : expected)
    {
        const int n = q.popFrame (out);
        ASSERT_EQ (n, (int) e.size());
        EXPECT_TRUE (std::equal (e.begin(), e.end(), out));
    }

    EXPECT_EQ (q.popFrame (out), 0);
    EXPECT_EQ (q.getFramesDropped(), 0);
}

TEST (RelayQueue, AFullQueueDropsItsOldestWholeFramesAndCountsThem)
{
    RelayQueue q;
    q.allocate (8);

    for (uint32_t i = 0; i < 13; ++i)
    {
        const auto f = frame (i);
        q.pushFrames (f.data(), f.size());
    }

    EXPECT_EQ (q.getFramesDropped(), 5);
    EXPECT_EQ (q.getNumQueued(), 8);

    uint8_t out[RelayQueue::maxFrameBytes];

    for (uint32_t i = 5; i < 13; ++i)
    {
        ASSERT_EQ (q.popFrame (out), 960);
        EXPECT_EQ (numberOf (out, 960), i);
    }

    EXPECT_EQ (q.popFrame (out), 0);
}

TEST (RelayQueue, BytesThatAreNoFrameAreNotRelayed)
{
    RelayQueue q;
    q.allocate (8);

    std::vector<uint8_t> batch;
    append (batch, frame (7));
    batch.insert (batch.end(), { 0x00, 0x11, 0x22, 0x33, 0x44 });
    append (batch, frame (8));
    q.pushFrames (batch.data(), batch.size());

    // A frame cut short at the end of a batch is not queued either.
    const auto f = frame (9);
    q.pushFrames (f.data(), f.size() - 1);

    EXPECT_EQ (q.getNumQueued(), 1);
    uint8_t out[RelayQueue::maxFrameBytes];
    ASSERT_EQ (q.popFrame (out), 960);
    EXPECT_EQ (numberOf (out, 960), 7u);
}

TEST (RelayQueue, DiscardingEverythingCountsTheFramesAsDropped)
{
    RelayQueue q;
    q.allocate (8);

    for (uint32_t i = 0; i < 6; ++i)
    {
        const auto f = frame (i);
        q.pushFrames (f.data(), f.size());
    }

    EXPECT_EQ (q.discardAll(), 6);
    EXPECT_EQ (q.getFramesDropped(), 6);
    EXPECT_EQ (q.getNumQueued(), 0);
    EXPECT_EQ (q.discardAll(), 0);
}

TEST (RelayQueue, ConcurrentOverflowNeverHandsOutATornOrReorderedFrame)
{
    // A tiny queue and a consumer that is slower than the producer: discards
    // race with copies all the time. The consumer lets the producer push at
    // least four frames (more than the queue holds) between two of its takes,
    // so it is slower however the two threads are scheduled.
    RelayQueue q;
    q.allocate (3);

    constexpr uint32_t total = 60000;
    std::atomic<bool> done { false };
    std::vector<uint32_t> received;
    received.reserve (total);
    int torn = 0;

    std::thread consumer ([&]
    {
        uint8_t out[RelayQueue::maxFrameBytes];

        for (;;)
        {
            const bool finished = done.load();
            const int n = q.popFrame (out);

            if (n > 0)
            {
                const auto number = numberOf (out, n);

                if (number == 0xffffffff)
                    ++torn;
                else
                    received.push_back (number);

                const auto mark = q.getFramesPushed();

                while (! done.load() && q.getFramesPushed() < mark + 4)
                    std::this_thread::yield();
            }
            else if (finished)
                break;
        }
    });

    for (uint32_t i = 0; i < total; ++i)
    {
        const auto f = frame (i);
        q.pushFrames (f.data(), f.size());
    }

    done = true;
    consumer.join();

    EXPECT_EQ (torn, 0);
    EXPECT_EQ (q.getFramesPushed(), (int64_t) total);
    EXPECT_EQ ((int64_t) received.size() + q.getFramesDropped(), (int64_t) total);
    EXPECT_GT (received.size(), 0u);
    EXPECT_GT (q.getFramesDropped(), (int64_t) total / 2) << "the producer outran the consumer, so it must have dropped";

    for (size_t i = 1; i < received.size(); ++i)
        ASSERT_LT (received[i - 1], received[i]) << "at " << i;
}

TEST (RelayQueue, AWaitEndsWhenAFrameArrivesOrOnWake)
{
    RelayQueue q;
    q.allocate (8);

    std::thread producer ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        const auto f = frame (1);
        q.pushFrames (f.data(), f.size());
    });

    const auto t0 = std::chrono::steady_clock::now();
    q.waitForFrames (20000);
    producer.join();
    EXPECT_LT (std::chrono::steady_clock::now() - t0, std::chrono::seconds (10));
    EXPECT_EQ (q.getNumQueued(), 1);

    std::thread waker ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        q.wake();
    });

    const auto t1 = std::chrono::steady_clock::now();
    q.waitForFrames (20000);
    waker.join();
    EXPECT_LT (std::chrono::steady_clock::now() - t1, std::chrono::seconds (10));
}
