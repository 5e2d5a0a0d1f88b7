/*
 * Checks the streamer's sample ring without starting its thread: pushSamples writes, readChunk
 * reads, and the tests compare the samples, the queue length and the raw indices. One slot always
 * stays free, so a ring of 8 holds at most 7 samples. When a block does not fit, the oldest
 * samples are dropped in whole frames and pushSamples returns how many went. The last test runs a
 * writer and a reader at the same time.
 */
#include "AudioStreamer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace
{
// Consecutive values make each sample tell its place, so lost or reordered ones show up in a plain
// comparison.
std::vector<int16_t> ramp (int count, int start = 1)
{
    std::vector<int16_t> v ((size_t) count);
    std::iota (v.begin(), v.end(), (int16_t) start);
    return v;
}

struct Ring : ::testing::Test
{
    AudioStreamer streamer;

    // Asks for as much as dest can hold; the result may be smaller, and only that many samples are
    // valid.
    int read (std::vector<int16_t>& dest) { return streamer.readChunk (dest.data(), (int) dest.size()); }
    int readIndex() const { return streamer.getFifo()->readIndex.load(); }
    int writeIndex() const { return streamer.getFifo()->writeIndex.load(); }
};
} // namespace

TEST_F (Ring, WrapsAroundTheEndOfStorage)
{
    streamer.createRing (8); // a mono stream at 2 Hz
    const auto block = ramp (5);

    streamer.pushSamples (block.data(), 5, 1);
    std::vector<int16_t> out (3);
    ASSERT_EQ (read (out), 3);
    EXPECT_EQ (out, (std::vector<int16_t> { 1, 2, 3 }));

    // Writing starts at index 5: three samples fill slots 5 to 7 and two go on at 0 and 1, so the
    // write index ends at 2. The 2 samples left from before and these 5 make 7, a full ring.
    streamer.pushSamples (block.data(), 5, 1);
    EXPECT_EQ (streamer.getNumQueued(), 7);
    EXPECT_EQ (writeIndex(), 2);
    EXPECT_EQ (readIndex(), 3);

    std::vector<int16_t> all (16);
    ASSERT_EQ (read (all), 7);
    all.resize (7);
    EXPECT_EQ (all, (std::vector<int16_t> { 4, 5, 1, 2, 3, 4, 5 }));
}

TEST_F (Ring, EmptyReadTakesNothingAndMovesNothing)
{
    streamer.createRing (16);
    // The -1 filling shows whether an empty read touches the caller's buffer.
    std::vector<int16_t> out (4, -1);
    EXPECT_EQ (read (out), 0);
    EXPECT_EQ (readIndex(), 0);
    EXPECT_EQ (writeIndex(), 0);
    EXPECT_EQ (out, (std::vector<int16_t> (4, -1)));
}

TEST_F (Ring, ReadsWithoutARingTakeNothing)
{
    std::vector<int16_t> out (4);
    EXPECT_EQ (read (out), 0);
    const auto block = ramp (4);
    streamer.pushSamples (block.data(), 4, 2); // no ring yet: ignored
    EXPECT_EQ (streamer.getNumQueued(), 0);
}

TEST_F (Ring, OverflowDropsTheOldestWholeFrames)
{
    streamer.createRing (44100 * 4 * 2);
    std::vector<int16_t> block (1024);

    // 344 blocks of 1024 are 352256 samples, which still fit into the 352799 usable slots, so
    // nothing is dropped yet.
    for (int i = 0; i < 344; ++i)
    {
        std::iota (block.begin(), block.end(), (int16_t) 0);
        streamer.pushSamples (block.data(), 1024, 2);
    }

    EXPECT_EQ (streamer.getNumQueued(), 352256);
    EXPECT_EQ (readIndex(), 0);

    streamer.pushSamples (block.data(), 1024, 2);
    // 543 slots are free and 1024 are needed. The 481 missing are rounded up to 482 to keep frames
    // whole, and 352256 - 482 + 1024 gives 352798.
    EXPECT_EQ (streamer.getNumQueued(), 352798);
    EXPECT_EQ (readIndex(), 482); // 241 frames, the oldest
}

TEST_F (Ring, OverflowKeepsTheNewestBlockWhole)
{
    streamer.createRing (10); // stereo: at most 9 samples queued
    const auto first = ramp (6, 1);
    const auto second = ramp (4, 100);

    streamer.pushSamples (first.data(), 6, 2);
    EXPECT_EQ (streamer.pushSamples (second.data(), 4, 2), 2); // 3 free: one frame must go

    std::vector<int16_t> out (16);
    const int n = read (out);
    out.resize ((size_t) n);
    EXPECT_EQ (out, (std::vector<int16_t> { 3, 4, 5, 6, 100, 101, 102, 103 }));
}

TEST_F (Ring, BlockLargerThanTheRingKeepsItsFirstWholeFrames)
{
    streamer.createRing (8); // stereo: at most 7 queued, so 3 frames fit
    const auto old = ramp (4, 50);
    streamer.pushSamples (old.data(), 4, 2);

    const auto huge = ramp (12, 1);
    streamer.pushSamples (huge.data(), 12, 2);

    std::vector<int16_t> out (16);
    const int n = read (out);
    out.resize ((size_t) n);
    // The old samples are all gone, and the seventh usable slot stays empty because half a frame
    // is never stored.
    EXPECT_EQ (out, (std::vector<int16_t> { 1, 2, 3, 4, 5, 6 }));
}

// One writer that keeps overflowing a small ring, one reader. Every frame carries
// its 30-bit sequence number, low bits left and high bits right, so the reader can
// tell duplicated, reordered or half frames.
TEST_F (Ring, ConcurrentOverflowLosesOnlyTheOldestFrames)
{
    constexpr int size = 2 * 600;
    // 37 shares no factor with the ring's 600 frames, so the wrap falls at every possible place
    // within a block over time.
    constexpr int framesPerBlock = 37;
    constexpr int blocks = 60000;
    streamer.createRing (size);

    std::atomic<bool> writerDone { false };
    std::atomic<int64_t> discarded { 0 };

    std::thread writer ([&]
    {
        std::vector<int16_t> block (framesPerBlock * 2);
        int64_t frame = 0;

        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < framesPerBlock; ++i, ++frame)
            {
                // 15 bits a channel keep both samples from being negative. Frame 40000 is written
                // as 7232 left and 1 right, and the reader gets 32768 + 7232 back.
                block[(size_t) (2 * i)] = (int16_t) (frame & 0x7fff);
                block[(size_t) (2 * i + 1)] = (int16_t) (frame >> 15);
            }

            discarded += streamer.pushSamples (block.data(), (int) block.size(), 2);

            const int r = streamer.getFifo()->readIndex.load(), w = streamer.getFifo()->writeIndex.load();
            ASSERT_TRUE (r >= 0 && r < size && w >= 0 && w < size);

            if (b % 64 == 0)
                std::this_thread::yield();
        }

        writerDone = true;
    });

    std::vector<int16_t> chunk (2 * 50);
    int64_t received = 0;
    // Starts below the first sequence number so that frame 0 counts as a step forward.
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

            // Jumps ahead are allowed, since they are the frames the writer dropped.
            if (frame <= last) // a duplicate, or a step backwards
                failed = true;

            last = frame;
        }

        received += n / 2;
    };

    // The flag is read before the queue length: once it is set no more pushes come, so an empty
    // ring then means that everything was read.
    while (! writerDone.load() || streamer.getNumQueued() > 0)
    {
        const int n = read (chunk);
        check (n);

        const int r = streamer.getFifo()->readIndex.load(), w = streamer.getFifo()->writeIndex.load();
        ASSERT_TRUE (r >= 0 && r < size && w >= 0 && w < size);
        ASSERT_LE (streamer.getNumQueued(), size - 1);

        if (failed)
            break;
    }

    writer.join();

    EXPECT_FALSE (failed) << "a chunk held a torn, duplicated, reordered or half frame";
    // Each of the 2220000 frames must be either received or discarded; pushSamples counts samples,
    // hence the division by 2.
    EXPECT_EQ (received + discarded.load() / 2, (int64_t) framesPerBlock * blocks);
    EXPECT_EQ (last, (int64_t) framesPerBlock * blocks - 1) << "the newest frame was lost";
    EXPECT_GT (discarded.load(), 0) << "the writer never overflowed the ring";
}
