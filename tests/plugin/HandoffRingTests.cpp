#include "HandoffRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

namespace
{
std::vector<int16_t> ramp (int count, int start = 1)
{
    std::vector<int16_t> v ((size_t) count);
    std::iota (v.begin(), v.end(), (int16_t) start);
    return v;
}

std::vector<int16_t> readAll (HandoffRing& ring, int capacity = 16)
{
    std::vector<int16_t> out ((size_t) capacity);
    out.resize ((size_t) ring.readChunk (out.data(), capacity));
    return out;
}
} // namespace

TEST (Ring, WrapsAroundTheEndOfStorage)
{
    HandoffRing ring (8); // a mono stream at 2 Hz
    const auto block = ramp (5);

    ring.write (block.data(), 5, 1);
    EXPECT_EQ (readAll (ring, 3), (std::vector<int16_t> { 1, 2, 3 }));

    // The second block runs past the end of storage and on from its start.
    ring.write (block.data(), 5, 1);
    EXPECT_EQ (ring.numQueued(), 7);
    EXPECT_EQ (readAll (ring), (std::vector<int16_t> { 4, 5, 1, 2, 3, 4, 5 }));
    EXPECT_EQ (ring.numQueued(), 0);
}

TEST (Ring, EmptyReadTakesNothing)
{
    HandoffRing ring (16);
    std::vector<int16_t> out (4, -1);
    EXPECT_EQ (ring.readChunk (out.data(), 4), 0);
    EXPECT_EQ (out, (std::vector<int16_t> (4, -1)));
    EXPECT_EQ (ring.numQueued(), 0);

    // Nothing was taken, so a later block still comes out from its start.
    const auto block = ramp (3);
    ring.write (block.data(), 3, 1);
    EXPECT_EQ (readAll (ring), block);
}

TEST (Ring, NothingToWriteChangesNothing)
{
    HandoffRing ring (8);
    const auto block = ramp (4);
    EXPECT_EQ (ring.write (nullptr, 4, 2), 0);
    EXPECT_EQ (ring.write (block.data(), 0, 2), 0);
    EXPECT_EQ (ring.numQueued(), 0);
}

TEST (Ring, OverflowDropsTheOldestWholeFrames)
{
    HandoffRing ring (44100 * 4 * 2);
    std::vector<int16_t> block (1024);
    std::iota (block.begin(), block.end(), (int16_t) 0);

    for (int i = 0; i < 344; ++i)
        EXPECT_EQ (ring.write (block.data(), 1024, 2), 0);

    EXPECT_EQ (ring.numQueued(), 352256);

    // 352799 samples fit: the next block needs 481 more, so 241 whole frames go.
    EXPECT_EQ (ring.write (block.data(), 1024, 2), 482);
    EXPECT_EQ (ring.numQueued(), 352798);

    std::vector<int16_t> first (2);
    ASSERT_EQ (ring.readChunk (first.data(), 2), 2);
    EXPECT_EQ (first, (std::vector<int16_t> { 482, 483 })) << "the oldest 241 frames went, no more";
}

TEST (Ring, OverflowKeepsTheNewestBlockWhole)
{
    HandoffRing ring (10); // stereo: at most 9 samples queued
    const auto first = ramp (6, 1);
    const auto second = ramp (4, 100);

    ring.write (first.data(), 6, 2);
    EXPECT_EQ (ring.write (second.data(), 4, 2), 2); // 3 free: one frame must go
    EXPECT_EQ (readAll (ring), (std::vector<int16_t> { 3, 4, 5, 6, 100, 101, 102, 103 }));
}

TEST (Ring, BlockLargerThanTheRingKeepsItsFirstWholeFrames)
{
    HandoffRing ring (8); // stereo: at most 7 queued, so 3 frames fit
    const auto old = ramp (4, 50);
    ring.write (old.data(), 4, 2);

    const auto huge = ramp (12, 1);
    EXPECT_EQ (ring.write (huge.data(), 12, 2), 4);
    EXPECT_EQ (readAll (ring), (std::vector<int16_t> { 1, 2, 3, 4, 5, 6 }));
}

TEST (Ring, DiscardOldestTakesWholeFramesOnly)
{
    const struct { int queued, asked, channels, dropped; } cases[] = {
        { 10, 4, 2, 4 },
        { 10, 5, 2, 4 },  // half a frame stays
        { 10, 1, 2, 0 },
        { 10, 50, 2, 10 }, // no more than is queued
        { 9, 7, 3, 6 },
        { 0, 4, 1, 0 },
        { 6, 0, 1, 0 },
    };

    for (const auto& c : cases)
    {
        HandoffRing ring (16);
        const auto block = ramp (c.queued);
        ring.write (block.data(), c.queued, c.channels);

        EXPECT_EQ (ring.discardOldest (c.asked, c.channels), c.dropped) << c.queued << " " << c.asked << " " << c.channels;
        EXPECT_EQ (ring.numQueued(), c.queued - c.dropped);

        const auto rest = readAll (ring);
        if (! rest.empty())
            EXPECT_EQ (rest.front(), c.dropped + 1) << "the oldest went first";
    }
}

// One writer that keeps overflowing a small ring, one reader. Every frame carries
// its 30-bit sequence number, low bits left and high bits right, so the reader can
// tell duplicated, reordered or half frames.
TEST (Ring, ConcurrentOverflowLosesOnlyTheOldestFrames)
{
    constexpr int size = 2 * 600;
    constexpr int framesPerBlock = 37;
    constexpr int blocks = 60000;
    HandoffRing ring (size);

    std::atomic<bool> writerDone { false };
    std::atomic<bool> writerFailed { false };
    std::atomic<int64_t> discarded { 0 };

    std::thread writer ([&]
    {
        // However the loop ends, the reader must learn that no more is coming.
        struct Done { std::atomic<bool>& flag; ~Done() { flag = true; } } done { writerDone };

        std::vector<int16_t> block (framesPerBlock * 2);
        int64_t frame = 0;

        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < framesPerBlock; ++i, ++frame)
            {
                block[(size_t) (2 * i)] = (int16_t) (frame & 0x7fff);
                block[(size_t) (2 * i + 1)] = (int16_t) (frame >> 15);
            }

            const int d = ring.write (block.data(), (int) block.size(), 2);
            discarded += d;

            if (d % 2 != 0 || ring.numQueued() > size - 1)
            {
                writerFailed = true;
                return;
            }

            if (b % 64 == 0)
                std::this_thread::yield();
        }
    });

    std::vector<int16_t> chunk (2 * 50);
    int64_t received = 0;
    int64_t last = -1;
    bool failed = false;

    auto check = [&] (int n)
    {
        if (n % 2 != 0)
            failed = true;

        for (int i = 0; i + 1 < n; i += 2)
        {
            const int left = chunk[(size_t) i];
            const int right = chunk[(size_t) (i + 1)];

            if (left < 0 || right < 0)
                failed = true;

            const int64_t frame = ((int64_t) right << 15) | left;

            if (frame <= last) // a duplicate, or a step backwards
                failed = true;

            last = frame;
        }

        received += n / 2;
    };

    // A hang guard, far beyond the second or so the run takes.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    bool timedOut = false;

    while (! writerDone.load() || ring.numQueued() > 0)
    {
        check (ring.readChunk (chunk.data(), (int) chunk.size()));

        if (ring.numQueued() > size - 1)
            failed = true;

        if (failed)
            break;

        if (std::chrono::steady_clock::now() > giveUp)
        {
            timedOut = true;
            break;
        }
    }

    writer.join();

    ASSERT_FALSE (timedOut) << "the reader never saw the writer finish";
    EXPECT_FALSE (writerFailed.load()) << "the writer discarded half a frame or overfilled the ring";
    ASSERT_FALSE (failed) << "a chunk held a torn, duplicated, reordered or half frame, or the ring overfilled";
    EXPECT_EQ (received + discarded.load() / 2, (int64_t) framesPerBlock * blocks);
    EXPECT_EQ (last, (int64_t) framesPerBlock * blocks - 1) << "the newest frame was lost";
    EXPECT_GT (discarded.load(), 0) << "the writer never overflowed the ring";
}
