/*
 * Drives the plug-in's processor the way a host does: choose a layout, prepare, then process
 * blocks, looking at the audio that comes back, the samples queued for the stream and the
 * transport reported. A prepare creates the ring and sizes the scratch buffer; each block is then
 * converted into the scratch, pushed to the ring and, once listeners have been present long
 * enough, silenced at the output. Several tests prepare at 96000 Hz, where the streamer's thread
 * ends by itself and leaves the queued samples for the test to read. TestSeams reaches internal
 * state, such as the listener count, so no real connection is needed.
 */
#include "PluginProcessor.h"
#include "../support/TestSupport.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace
{
// GoogleTest builds a new fixture for each test, so every test starts with a processor that has
// not been prepared and carries no listener count or time stamp over from another.
struct Processor : ::testing::Test
{
    VelmarStreamProcessor processor;
    juce::MidiBuffer midi;

    // A failed ASSERT returns from this helper only; the calling test would go on with the old
    // layout.
    void setMono()
    {
        juce::AudioProcessor::BusesLayout mono;
        mono.inputBuses.add (juce::AudioChannelSet::mono());
        mono.outputBuses.add (juce::AudioChannelSet::mono());
        ASSERT_TRUE (processor.setBusesLayout (mono));
    }

    // Takes the largest absolute sample over all channels and compares it with exactly 0, so a
    // block that is merely faded does not count as silent.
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
    // Input and output must be the same set, and that set must be mono or stereo: equal
    // quadraphonic layouts fail, and so does mono into stereo.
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
        // This only asks about the layout; the processor keeps the one it has, so the cases do not
        // affect each other.
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

// The ring holds rate * 4 seconds * channels: 44100 * 4 * 2 = 352800 samples in stereo and 176400
// in mono. The scratch holds 512 * 2 = 1024 samples for the stereo block, and a block size of 0
// still leaves room for two.
TEST_F (Processor, PrepareSizesTheRingForFourSecondsAndTheScratchForOneBlock)
{
    processor.prepareToPlay (44100.0, 512);
    ASSERT_NE (processor.getStreamer().getRing(), nullptr);
    EXPECT_EQ (processor.getStreamer().getRing()->getCapacity(), 352800);
    EXPECT_EQ (TestSeams::storageOf (*processor.getStreamer().getRing()).size(), 352800u);
    EXPECT_EQ (processor.getStreamer().getSampleRate(), 44100);
    EXPECT_EQ (processor.getStreamer().getNumChannels(), 2);
    EXPECT_EQ (TestSeams::interleavedOf (processor).size(), 1024u);

    processor.getStreamer().shutdown();
    setMono();
    processor.prepareToPlay (44100.0, 0);
    EXPECT_EQ (processor.getStreamer().getRing()->getCapacity(), 176400);
    EXPECT_EQ (processor.getStreamer().getNumChannels(), 1);
    EXPECT_EQ (TestSeams::interleavedOf (processor).size(), 2u);
}

TEST_F (Processor, RepreparingWithTheSameFormatKeepsTheRunningStreamer)
{
    // The ring's address stands for the running streamer: if it is unchanged after a prepare, the
    // streamer was not rebuilt.
    processor.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (eventually ([&] { return processor.getStreamer().isListening(); }));
    auto* ring = processor.getStreamer().getRing();

    processor.prepareToPlay (48000.4, 256); // same rounded rate, new block size
    // 48000.4 rounds to 48000, so the format is unchanged, while the scratch follows the new block
    // size: 256 * 2 = 512.
    EXPECT_EQ (processor.getStreamer().getRing(), ring);
    EXPECT_TRUE (processor.getStreamer().isThreadRunning());
    EXPECT_EQ (TestSeams::interleavedOf (processor).size(), 512u);

    processor.prepareToPlay (44100.0, 256); // a new rate restarts everything
    EXPECT_NE (processor.getStreamer().getRing(), ring);
    EXPECT_EQ (processor.getStreamer().getRing()->getCapacity(), 352800);
}

TEST_F (Processor, AStreamerThatEndedByItselfIsRestartedByTheNextPrepare)
{
    processor.prepareToPlay (96000.0, 512); // no MP3 at this rate: the thread ends
    ASSERT_TRUE (eventually ([&] { return ! processor.getStreamer().isThreadRunning(); }));
    auto* ring = processor.getStreamer().getRing();

    // Rate and channels are the same as before, which alone would keep the streamer; the ended
    // thread is what makes this prepare build a new ring.
    processor.prepareToPlay (96000.0, 512);
    EXPECT_NE (processor.getStreamer().getRing(), ring);
}

TEST_F (Processor, CapturesTheTransport)
{
    FakePlayHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (96000.0, 64);
    auto block = constantBlock (2, 64, 0.1f);
    // What /position reads: the server's own view of the transport.
    const auto& reported = processor.getStreamer().getHttpServer().getTransport();

    head.playing = true;
    head.seconds = 12.5;
    processor.processBlock (block, midi);
    // The stamp is taken when a block finds the transport playing and the block before it did not.
    const auto started = TestSeams::playStartMs (processor).load();
    EXPECT_NE (started, 0u);
    EXPECT_TRUE (TestSeams::wasPlaying (processor).load());
    EXPECT_TRUE (reported.isPlaying());
    EXPECT_EQ (reported.getSeconds(), 12.5);

    // Lets the millisecond counter move on, so that a stamp wrongly taken again would differ from
    // the first.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    processor.processBlock (block, midi);
    EXPECT_EQ (TestSeams::playStartMs (processor).load(), started) << "only a start of playback sets it";

    head.playing = false;
    processor.processBlock (block, midi);
    EXPECT_FALSE (reported.isPlaying());

    // Without this pause the second start could fall in the same millisecond as the first, and the
    // strict comparison below would fail.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    head.playing = true;
    head.seconds = -1.0; // a host without a time in seconds
    processor.processBlock (block, midi);
    EXPECT_GT (TestSeams::playStartMs (processor).load(), started);
    EXPECT_EQ (reported.getSeconds(), 0.0);
    EXPECT_TRUE (reported.isPlaying());

    head.hasPosition = false; // no position: nothing changes
    // Set to false so that the check has something to catch: if the missing position were read
    // anyway, the report would turn to stopped.
    head.playing = false;
    processor.processBlock (block, midi);
    EXPECT_TRUE (reported.isPlaying());
    EXPECT_TRUE (TestSeams::wasPlaying (processor).load());
    // The play head is a local that goes at the end of this body, before the fixture's processor
    // does, so the processor must let go of its pointer here.
    processor.setPlayHead (nullptr);
}

TEST_F (Processor, PassesAudioThroughUnchangedWithoutListeners)
{
    processor.prepareToPlay (96000.0, 128);
    juce::Random random (7);
    juce::AudioBuffer<float> block (2, 128);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            block.setSample (ch, i, random.nextFloat() * 4.0f - 2.0f);

    // processBlock works in place, so the input has to be copied before the call.
    juce::AudioBuffer<float> original (block);
    processor.processBlock (block, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (block.getSample (ch, i), original.getSample (ch, i));
}

TEST_F (Processor, PushesEveryBlockAsInterleavedSamples)
{
    processor.prepareToPlay (96000.0, 512); // the thread ends at once, so the ring keeps what is pushed
    ASSERT_TRUE (eventually ([&] { return ! processor.getStreamer().isThreadRunning(); }));

    juce::AudioBuffer<float> block (2, 512);
    for (int i = 0; i < 512; ++i)
    {
        block.setSample (0, i, 0.5f);
        block.setSample (1, i, -1.0f);
    }

    processor.processBlock (block, midi);
    EXPECT_EQ (processor.getStreamer().getNumQueued(), 1024);

    std::vector<int16_t> out (2048);
    // Asking for 2048 returns just the 1024 queued: 512 frames of two samples. The last frame is
    // then at 1022 and 1023.
    ASSERT_EQ (processor.getStreamer().readChunk (out.data(), 2048), 1024);
    EXPECT_EQ (out[0], 16384);
    EXPECT_EQ (out[1], -32767);
    EXPECT_EQ (out[1022], 16384);
    EXPECT_EQ (out[1023], -32767);
}

TEST_F (Processor, MutesTheOutput250msAfterAListenerArrivesButNeverTheStream)
{
    processor.prepareToPlay (96000.0, 64);
    ASSERT_TRUE (eventually ([&] { return ! processor.getStreamer().isThreadRunning(); }));
    auto setClients = [&] (int n) { TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), n); };
    std::vector<int16_t> drained (4096);

    // Processes one fresh block and tells whether it came back silent. Each call also moves the
    // mute logic on, so calling it is a step of the test and not just a question.
    auto blockIsMuted = [&]
    {
        auto block = constantBlock (2, 64, 0.25f);
        processor.processBlock (block, midi);
        return isSilent (block);
    };

    EXPECT_FALSE (blockIsMuted());
    EXPECT_EQ (TestSeams::listenersSinceMs (processor).load(), 0u);

    setClients (1);
    // Read before the block that notices the listener, so the processor's own stamp cannot be
    // earlier.
    const auto arrived = juce::Time::getMillisecondCounter();
    EXPECT_FALSE (blockIsMuted()) << "audible during the first 250 ms";
    const auto since = TestSeams::listenersSinceMs (processor).load();
    EXPECT_GE (since, arrived);

    // Each block is judged by when it was processed, not by when this thread
    // meant to process it, which on a busy machine can be much later: one
    // muted before the 250 ms or one still audible after them is wrong.
    for (;;)
    {
        // The two readings bracket the block. A muted one is wrong only if even the later reading
        // is below 250, an audible one only if the earlier reading has reached it: with 248 before
        // and 252 after, either result is right.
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
    // The stamp marks the arrival and is not renewed by later blocks; renewing it would keep
    // putting the mute off.
    EXPECT_EQ (TestSeams::listenersSinceMs (processor).load(), since);

    // What went to the ring is the unmuted input.
    const int n = processor.getStreamer().readChunk (drained.data(), (int) drained.size());
    // Keeps the loop below from passing on an empty read. Both channels carry 0.25, and 0.25 *
    // 32767 = 8191.75 rounds to 8192.
    ASSERT_GT (n, 0);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ (drained[(size_t) i], 8192);

    // A zero-length block changes nothing.
    juce::AudioBuffer<float> empty (2, 0);
    // With the count at 0, a block that has samples would clear the stamp, so its surviving the
    // empty one shows that nothing was evaluated.
    setClients (0);
    processor.processBlock (empty, midi);
    EXPECT_EQ (TestSeams::listenersSinceMs (processor).load(), since);

    EXPECT_FALSE (blockIsMuted()) << "audible again as soon as the last listener leaves";
    EXPECT_EQ (TestSeams::listenersSinceMs (processor).load(), 0u);

    setClients (1);
    // The stamp went back to 0 when the count did, so the delay is counted from this arrival and
    // not from the first listener's.
    EXPECT_FALSE (blockIsMuted()) << "a new listener waits another 250 ms";
    setClients (0);
}

// Such a block cannot be streamed without allocating on the audio thread, but
// while phones listen it must not reach the speakers at full level either.
TEST_F (Processor, ABlockLargerThanTheScratchIsNotStreamedButStillMuted)
{
    processor.prepareToPlay (96000.0, 64);
    ASSERT_TRUE (eventually ([&] { return ! processor.getStreamer().isThreadRunning(); }));

    // 65 frames need 130 samples, and the scratch prepared for 64 frames holds 128.
    auto alone = constantBlock (2, 65, 0.25f);
    processor.processBlock (alone, midi);
    EXPECT_FALSE (isSilent (alone)) << "without listeners the output is the input";

    TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 1);
    // Dated back past the 250 ms, so the very next block is due to be muted and the test need not
    // wait.
    TestSeams::listenersSinceMs (processor) = juce::Time::getMillisecondCounter() - 1000; // a listener present for a while

    auto big = constantBlock (2, 65, 0.25f);
    processor.processBlock (big, midi);
    EXPECT_TRUE (isSilent (big));
    // Nothing at all was queued: the block is left out whole, not cut to the 64 frames that would
    // fit.
    EXPECT_EQ (processor.getStreamer().getNumQueued(), 0);

    auto fits = constantBlock (2, 64, 0.25f);
    processor.processBlock (fits, midi);
    EXPECT_TRUE (isSilent (fits));
    EXPECT_EQ (processor.getStreamer().getNumQueued(), 128);
    TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 0);
}

// Hosts scan plug-ins by creating them without ever preparing them; such a scan
// must not start threads, GStreamer or sockets.
TEST (ProcessorLifecycle, NothingStartsBeforeTheFirstPrepare)
{
    // On Linux /proc/self/task has one folder for each thread of the process, and /proc/self/fd
    // one entry for each open descriptor, sockets included.
    auto threads = [] { return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories); };
    auto files = [] { return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories); };
    // Names each descriptor and what it points to, so a failure shows what was opened and not just
    // how many.
    auto fdList = []
    {
        juce::String list;

        for (auto& f : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFilesAndDirectories, false))
            list << " " << f.getFileName() << "->" << f.getLinkedTarget().getFullPathName();

        return list;
    };
    const int threadsBefore = threads(), filesBefore = files();

    {
        VelmarStreamProcessor scanned;
        std::this_thread::sleep_for (std::chrono::milliseconds (2500)); // longer than any warm-up delay
        // At most, not equal: a thread left over from an earlier test may end during the sleep.
        EXPECT_LE (threads(), threadsBefore);
        EXPECT_LE (files(), filesBefore) << fdList();
    }

    // Created after the scanned processor has gone, so the threads counted below are not that
    // one's.
    VelmarStreamProcessor prepared;
    prepared.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (eventually ([&] { return threads() > threadsBefore + 2; }, 5000)) << "the engine starts with the first prepare";
}

TEST (MuteTimer, CountsTheDelayAcrossTheMillisecondCountersWrap)
{
    // The elapsed time is now - since in 32-bit unsigned arithmetic, which stays right across the
    // wrap: 0x10 - 0xFFFFFF00 = 0x110, or 272. The limit itself counts as due: 249 ms is too early
    // and 250 is enough.
    const struct { uint32_t since, now; bool due; } cases[] = {
        { 1000, 1249, false },
        { 1000, 1250, true },
        { 1000, 900000, true },
        { 0xFFFFFF00u, 0x00000010u, true },  // 272 ms, across the wrap
        { 0xFFFFFFF0u, 0x00000010u, false }, // 32 ms, across the wrap
        { 0xFFFFFFFFu, 0x000000F9u, true },  // exactly 250 ms, across the wrap
    };

    for (const auto& c : cases)
        EXPECT_EQ (VelmarStreamProcessor::muteIsDue (c.now, c.since), c.due) << c.since << " -> " << c.now;
}

TEST_F (Processor, ConvertsButPushesNothingBeforeTheFirstPrepare)
{
    TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 1);
    // No prepare has sized the scratch, so it is given room for 64 stereo frames by hand;
    // otherwise the block would count as too large and not be converted.
    TestSeams::interleavedOf (processor).assign (128, 0);
    auto block = constantBlock (2, 64, 0.5f);
    processor.processBlock (block, midi);
    EXPECT_EQ (TestSeams::interleavedOf (processor)[0], 16384);
    // Only a prepare creates the ring, so the push must cope with there being none.
    EXPECT_EQ (processor.getStreamer().getRing(), nullptr);
    EXPECT_NE (TestSeams::listenersSinceMs (processor).load(), 0u) << "the mute logic still runs";
    TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 0);
}
