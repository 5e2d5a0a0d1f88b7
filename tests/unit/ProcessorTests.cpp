/*
 * Drives the plug-in's processor through prepareToPlay and processBlock and then looks into its
 * streamer, ring and HTTP server state. Many tests prepare at 96000 Hz, where the streaming thread
 * ends by itself, so that nothing but the test takes samples out of the ring. Listeners are
 * simulated by writing clientCount directly, and the transport by a fake play head.
 */
#include "PluginProcessor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace
{
// GoogleTest builds a new fixture for each test, so no ring, transport or listener state carries
// over from one to the next.
struct Processor : ::testing::Test
{
    VelmarStreamProcessor processor;
    juce::MidiBuffer midi;

    // Both buses change in one step, because a layout with mono on one side only is refused.
    void setMono()
    {
        juce::AudioProcessor::BusesLayout mono;
        mono.inputBuses.add (juce::AudioChannelSet::mono());
        mono.outputBuses.add (juce::AudioChannelSet::mono());
        ASSERT_TRUE (processor.setBusesLayout (mono));
    }

    // The magnitude is the largest absolute sample over all channels, so one sample other than
    // zero anywhere makes the block count as audible.
    bool isSilent (const juce::AudioBuffer<float>& b) const
    {
        return b.getMagnitude (0, b.getNumSamples()) == 0.0f;
    }
};
} // namespace

TEST_F (Processor, AnnouncesItsIdentity)
{
    EXPECT_EQ (processor.getName(), "VORNA");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);
}

TEST_F (Processor, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    using Set = juce::AudioChannelSet;
    // Equal sides are not enough: the disabled, 5.1 and quadraphonic rows match on both sides and
    // are still refused.
    const struct { Set in, out; bool accepted; } cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::stereo(), Set::disabled(), false },
        { Set::disabled(), Set::disabled(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F (Processor, PrepareSizesTheRingForFourSecondsAndTheScratchForOneBlock)
{
    processor.prepareToPlay (44100.0, 512);
    ASSERT_NE (processor.streamer.fifo, nullptr);
    // 44100 frames a second for 4 seconds in 2 channels make 352800 samples; the mono case below
    // has half of that, 176400.
    EXPECT_EQ (processor.streamer.fifo->size, 352800);
    EXPECT_EQ (processor.streamer.ring.size(), 352800u);
    EXPECT_EQ (processor.streamer.sampleRate.load(), 44100);
    EXPECT_EQ (processor.streamer.numChannels.load(), 2);
    EXPECT_EQ (processor.interleaved.size(), 1024u);

    processor.streamer.shutdown();
    setMono();
    processor.prepareToPlay (44100.0, 0);
    EXPECT_EQ (processor.streamer.fifo->size, 176400);
    EXPECT_EQ (processor.streamer.numChannels.load(), 1);
    // A block size of 0 still leaves a scratch of two samples.
    EXPECT_EQ (processor.interleaved.size(), 2u);
}

TEST_F (Processor, RepreparingWithTheSameFormatKeepsTheRunningStreamer)
{
    processor.prepareToPlay (48000.0, 512);
    // Waiting until the server listens makes sure that the next prepare meets a streamer that is
    // really running.
    ASSERT_TRUE (eventually ([&] { return processor.streamer.listening.load(); }));
    // This pointer only identifies the ring and is compared, never followed, since a restart may
    // free what it points to.
    auto* ring = processor.streamer.fifo.get();

    processor.prepareToPlay (48000.4, 256); // same rounded rate, new block size
    EXPECT_EQ (processor.streamer.fifo.get(), ring);
    EXPECT_TRUE (processor.streamer.isThreadRunning());
    // The scratch follows the new block size, 256 frames times 2 samples, although the streamer is
    // left alone.
    EXPECT_EQ (processor.interleaved.size(), 512u);

    processor.prepareToPlay (44100.0, 256); // a new rate restarts everything
    EXPECT_NE (processor.streamer.fifo.get(), ring);
    EXPECT_EQ (processor.streamer.fifo->size, 352800);
}

TEST_F (Processor, AStreamerThatEndedByItselfIsRestartedByTheNextPrepare)
{
    processor.prepareToPlay (96000.0, 512); // no MP3 at this rate: the thread ends
    ASSERT_TRUE (eventually ([&] { return ! processor.streamer.isThreadRunning(); }));
    auto* ring = processor.streamer.fifo.get();

    // Rate and block size are the same as before, so the ended thread is the only reason left to
    // build a new ring.
    processor.prepareToPlay (96000.0, 512);
    EXPECT_NE (processor.streamer.fifo.get(), ring);
}

TEST_F (Processor, CapturesTheTransport)
{
    FakePlayHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (96000.0, 64);
    auto block = constantBlock (2, 64, 0.1f);
    auto& http = processor.streamer.httpServer;

    head.playing = true;
    head.seconds = 12.5;
    processor.processBlock (block, midi);
    const auto started = processor.playStartMs.load();
    EXPECT_NE (started, 0u);
    EXPECT_TRUE (processor.wasPlaying.load());
    EXPECT_TRUE (http.playing.load());
    EXPECT_EQ (http.position.load(), 12.5);

    // The pause lets the millisecond counter move on; without it a start time wrongly written
    // again could have the same value and go unnoticed.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    processor.processBlock (block, midi);
    EXPECT_EQ (processor.playStartMs.load(), started) << "only a start of playback sets it";

    head.playing = false;
    processor.processBlock (block, midi);
    EXPECT_FALSE (http.playing.load());

    // The same pause makes the second start of playback strictly later than the first.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    head.playing = true;
    head.seconds = -1.0; // a host without a time in seconds
    processor.processBlock (block, midi);
    EXPECT_GT (processor.playStartMs.load(), started);
    // The position falls back to 0 instead of keeping the 12.5 of the earlier block.
    EXPECT_EQ (http.position.load(), 0.0);
    EXPECT_TRUE (http.playing.load());

    // getPosition now returns nothing, so the cleared playing flag below never reaches the
    // processor and its last known state stands.
    head.hasPosition = false; // no position: nothing changes
    head.playing = false;
    processor.processBlock (block, midi);
    EXPECT_TRUE (http.playing.load());
    EXPECT_TRUE (processor.wasPlaying.load());
    // The play head is a local of this test and the processor belongs to the fixture, which
    // outlives it, so the pointer is taken back here.
    processor.setPlayHead (nullptr);
}

TEST_F (Processor, PassesAudioThroughUnchangedWithoutListeners)
{
    processor.prepareToPlay (96000.0, 128);
    // A fixed seed repeats the same block in every run. The samples span -2 to 2, beyond full
    // scale, so any clipping done for the 16-bit stream would show if it reached the output.
    juce::Random random (7);
    juce::AudioBuffer<float> block (2, 128);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            block.setSample (ch, i, random.nextFloat() * 4.0f - 2.0f);

    // processBlock works in place, so the input has to be copied beforehand to have something to
    // compare with.
    juce::AudioBuffer<float> original (block);
    processor.processBlock (block, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (block.getSample (ch, i), original.getSample (ch, i));
}

TEST_F (Processor, PushesEveryBlockAsInterleavedSamples)
{
    processor.prepareToPlay (96000.0, 512); // the thread ends at once, so the ring keeps what is pushed
    ASSERT_TRUE (eventually ([&] { return ! processor.streamer.isThreadRunning(); }));

    juce::AudioBuffer<float> block (2, 512);
    for (int i = 0; i < 512; ++i)
    {
        // The channels get different values, so swapped or not interleaved samples would be
        // noticed.
        block.setSample (0, i, 0.5f);
        block.setSample (1, i, -1.0f);
    }

    processor.processBlock (block, midi);
    EXPECT_EQ (processor.streamer.getNumQueued(), 1024);

    std::vector<int16_t> out (2048);
    // The read asks for twice what is queued and gets just the 1024 samples of the block.
    ASSERT_EQ (processor.streamer.readChunk (out.data(), 2048), 1024);
    // The expected values fit a scale of 32767 with rounding: 0.5 gives 16383.5 and so 16384, and
    // -1.0 gives -32767.
    EXPECT_EQ (out[0], 16384);
    EXPECT_EQ (out[1], -32767);
    EXPECT_EQ (out[1022], 16384);
    EXPECT_EQ (out[1023], -32767);
}

TEST_F (Processor, MutesTheOutput250msAfterAListenerArrivesButNeverTheStream)
{
    processor.prepareToPlay (96000.0, 64);
    ASSERT_TRUE (eventually ([&] { return ! processor.streamer.isThreadRunning(); }));
    auto& clients = processor.streamer.httpServer.clientCount;
    std::vector<int16_t> drained (4096);

    // Every call fills a new block, because muting overwrites the samples in place and a reused
    // block would stay silent.
    auto blockIsMuted = [&]
    {
        auto block = constantBlock (2, 64, 0.25f);
        processor.processBlock (block, midi);
        return isSilent (block);
    };

    EXPECT_FALSE (blockIsMuted());
    // Zero means that no listener is present.
    EXPECT_EQ (processor.listenersSinceMs.load(), 0u);

    clients = 1;
    const auto arrived = juce::Time::getMillisecondCounter();
    EXPECT_FALSE (blockIsMuted()) << "audible during the first 250 ms";
    const auto since = processor.listenersSinceMs.load();
    EXPECT_GE (since, arrived);

    // Each block is judged by when it was processed, not by when this thread
    // meant to process it, which on a busy machine can be much later: one
    // muted before the 250 ms or one still audible after them is wrong.
    for (;;)
    {
        // The block is processed somewhere between the two readings, so a muted one is checked
        // against the later and an audible one against the earlier. With 249 before and 251 after,
        // either result is accepted. The subtraction is unsigned and stays right if the counter
        // wraps.
        const auto before = juce::Time::getMillisecondCounter() - since;
        const bool muted = blockIsMuted();
        const auto after = juce::Time::getMillisecondCounter() - since;

        if (muted)
        {
            EXPECT_GE (after, 250u) << "muted too early";
            break;
        }

        ASSERT_LT (before, 250u) << "still audible";
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    EXPECT_TRUE (blockIsMuted());
    // The arrival time is set once and not moved by later blocks, otherwise the 250 ms would never
    // run out.
    EXPECT_EQ (processor.listenersSinceMs.load(), since);

    // What went to the ring is the unmuted input.
    const int n = processor.streamer.readChunk (drained.data(), (int) drained.size());
    ASSERT_GT (n, 0);
    // 0.25 times 32767 is 8191.75, rounded to 8192; a muted block in the ring would read 0.
    for (int i = 0; i < n; ++i)
        ASSERT_EQ (drained[(size_t) i], 8192);

    // A zero-length block changes nothing.
    juce::AudioBuffer<float> empty (2, 0);
    clients = 0;
    processor.processBlock (empty, midi);
    // The listener count is already 0 here, yet the arrival time stays until a block with samples
    // comes.
    EXPECT_EQ (processor.listenersSinceMs.load(), since);

    EXPECT_FALSE (blockIsMuted()) << "audible again as soon as the last listener leaves";
    EXPECT_EQ (processor.listenersSinceMs.load(), 0u);

    clients = 1;
    EXPECT_FALSE (blockIsMuted()) << "a new listener waits another 250 ms";
    clients = 0;
}

TEST_F (Processor, ABlockLargerThanTheScratchIsNeitherStreamedNorMuted)
{
    processor.prepareToPlay (96000.0, 64);
    ASSERT_TRUE (eventually ([&] { return ! processor.streamer.isThreadRunning(); }));
    processor.streamer.httpServer.clientCount = 1;
    // An arrival at millisecond 1 puts the 250 ms wait in the past, so the first block that fits
    // is muted without sleeping.
    processor.listenersSinceMs = 1; // a listener present for a long time

    // The scratch holds 64 frames, 128 samples; 65 frames would need 130.
    auto big = constantBlock (2, 65, 0.25f);
    processor.processBlock (big, midi);
    EXPECT_FALSE (isSilent (big));
    EXPECT_EQ (processor.streamer.getNumQueued(), 0);

    auto fits = constantBlock (2, 64, 0.25f);
    processor.processBlock (fits, midi);
    EXPECT_TRUE (isSilent (fits));
    EXPECT_EQ (processor.streamer.getNumQueued(), 128);
    processor.streamer.httpServer.clientCount = 0;
}

TEST_F (Processor, ConvertsButPushesNothingBeforeTheFirstPrepare)
{
    processor.streamer.httpServer.clientCount = 1;
    // prepareToPlay normally sizes the scratch; here it is sized by hand for 64 stereo frames, so
    // that the block fits although no ring exists.
    processor.interleaved.assign (128, 0);
    auto block = constantBlock (2, 64, 0.5f);
    processor.processBlock (block, midi);
    EXPECT_EQ (processor.interleaved[0], 16384);
    EXPECT_EQ (processor.streamer.fifo, nullptr);
    EXPECT_NE (processor.listenersSinceMs.load(), 0u) << "the mute logic still runs";
    processor.streamer.httpServer.clientCount = 0;
}
