// Proves that processBlock allocates nothing and takes no lock but the
// streaming thread's wake-up: operator new and pthread_mutex_lock are replaced
// for this executable and count calls made while the audio-thread flag is set.

#include "PluginProcessor.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
thread_local bool onAudioThread = false;
std::atomic<long> allocations { 0 };
std::atomic<long> locks { 0 };

using LockFn = int (*) (pthread_mutex_t*);
LockFn realLock = nullptr;

void* countedAlloc (std::size_t size)
{
    if (onAudioThread)
        ++allocations;

    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

struct AudioThreadScope
{
    AudioThreadScope() { onAudioThread = true; }
    ~AudioThreadScope() { onAudioThread = false; }
};

struct PlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setTimeInSeconds (1.0);
        return info;
    }
};
} // namespace

void* operator new (std::size_t size) { return countedAlloc (size); }
void* operator new[] (std::size_t size) { return countedAlloc (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { try { return countedAlloc (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { try { return countedAlloc (size); } catch (...) { return nullptr; } }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    if (realLock == nullptr)
        realLock = reinterpret_cast<LockFn> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));

    if (onAudioThread)
        ++locks;

    return realLock (m);
}

TEST (RealtimeSafety, ProcessBlockAllocatesNothingAndLocksOnlyTheWakeUp)
{
    // The flag catches allocations made by the counter itself, too: make sure the
    // replaced functions work before measuring.
    { AudioThreadScope scope; }
    allocations = 0;
    locks = 0;

    VelmarStreamProcessor processor;
    PlayHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    juce::Random random (1);
    constexpr int blocks = 10000;

    for (int i = 0; i < blocks; ++i)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < 512; ++s)
                block.setSample (ch, s, random.nextFloat() - 0.5f);

        // Half of the run with a listener that arrived long ago, so the mute path
        // is measured as well.
        if (i == blocks / 2)
        {
            TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 1);
            TestSeams::listenersSinceMs (processor) = 1;
        }

        AudioThreadScope scope;
        processor.processBlock (block, midi);
    }

    TestSeams::setMp3ListenerCount (processor.getStreamer().getMp3Listeners(), 0);
    EXPECT_EQ (allocations.load(), 0);
    EXPECT_EQ (locks.load(), blocks) << "one lock per block: the wake-up of the streaming thread";
    EXPECT_TRUE (block.getMagnitude (0, 512) == 0.0f) << "the last blocks were muted";

    // What was measured is the whole audio path: the transport reached /position.
    EXPECT_TRUE (processor.getStreamer().getTransport().isPlaying());
    EXPECT_EQ (processor.getStreamer().getTransport().getSeconds(), 1.0);
    processor.setPlayHead (nullptr);
}

TEST (RealtimeSafety, TheCountersSeeAllocationsAndLocks)
{
    allocations = 0;
    locks = 0;
    std::mutex m;
    {
        AudioThreadScope scope;
        auto* p = new int (3);
        delete p;
        std::lock_guard<std::mutex> lock (m);
    }
    EXPECT_EQ (allocations.load(), 1);
    EXPECT_EQ (locks.load(), 1);
}
