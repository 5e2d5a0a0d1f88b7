// The audio thread's cost: processBlock on a 512-frame stereo block at 48 kHz,
// timed call by call and interleaved with a bare float-to-int16 loop over the same
// block, so that both see the same machine at the same moments.
//
//   vorna-bench-process [--blocks N] [--spacing-us U] [--breakdown] [--no-realtime]
//
// Like a DAW's audio thread, the calling thread runs at real-time priority
// (SCHED_FIFO) where it may; the streaming thread stays at normal priority.
//
// --breakdown also times the three steps of a block on their own (conversion,
// ring push, wake-up), to show where the time goes.
//
// Opens port 3000 (the streaming thread of the processor): run it through
// scripts/offline-net.

#include "BenchSupport.h"
#include "PluginProcessor.h"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

namespace
{
constexpr int kFrames = 512;
constexpr int kRate = 48000;

struct PlayingHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setTimeInSeconds (seconds);
        return info;
    }

    double seconds = 0.0;
};

// The least any conversion of this block must do: clip, scale, round, interleave.
__attribute__ ((noinline)) void bareConversion (const float* left, const float* right, int16_t* dest, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        dest[2 * i] = (int16_t) std::lrint (std::clamp (left[i], -1.0f, 1.0f) * 32767.0f);
        dest[2 * i + 1] = (int16_t) std::lrint (std::clamp (right[i], -1.0f, 1.0f) * 32767.0f);
    }

    asm volatile ("" : : "r"(dest) : "memory");
}
} // namespace

int main (int argc, char** argv)
{
    int blocks = 20000;
    int spacingUs = 1500; // about 7x real time: the streaming thread keeps up

    bool breakdown = false, realtime = true;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--breakdown") breakdown = true;
        else if (arg == "--no-realtime") realtime = false;
        else if (arg == "--blocks" && i + 1 < argc) blocks = std::max (100, std::atoi (argv[++i]));
        else if (arg == "--spacing-us" && i + 1 < argc) spacingUs = std::max (0, std::atoi (argv[++i]));
    }

    juce::ScopedJuceInitialiser_GUI juceInit;

    const auto music = bench::makeMusic (kRate, 2.0);
    constexpr int kDistinct = 128;
    std::vector<juce::AudioBuffer<float>> inputs;

    for (int b = 0; b < kDistinct; ++b)
    {
        juce::AudioBuffer<float> buf (2, kFrames);
        for (int c = 0; c < 2; ++c)
            buf.copyFrom (c, 0, music[(size_t) c].data() + b * kFrames, kFrames);
        inputs.push_back (std::move (buf));
    }

    VelmarStreamProcessor processor;
    PlayingHead head;
    processor.setPlayHead (&head);
    processor.setPlayConfigDetails (2, 2, kRate, kFrames);
    processor.prepareToPlay (kRate, kFrames);

    for (int i = 0; i < 200 && ! processor.getStreamer().isListening(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    // Only now, so that the streaming thread started above keeps normal priority.
    if (realtime)
    {
        sched_param param {};
        param.sched_priority = 70;
        realtime = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
    }

    juce::AudioBuffer<float> work (2, kFrames);
    juce::MidiBuffer midi;
    std::vector<int16_t> dest (2 * kFrames);
    std::vector<double> subject, reference, convertNs, pushNs, notifyNs;
    subject.reserve ((size_t) blocks);
    reference.reserve ((size_t) blocks);

    auto runSubject = [&] (const juce::AudioBuffer<float>& in)
    {
        work.makeCopyOf (in, true);
        const auto t0 = bench::nowNs();
        processor.processBlock (work, midi);
        const auto t1 = bench::nowNs();
        head.seconds += (double) kFrames / kRate;
        return (double) (t1 - t0);
    };

    auto runReference = [&] (const juce::AudioBuffer<float>& in)
    {
        work.makeCopyOf (in, true);
        const auto t0 = bench::nowNs();
        bareConversion (work.getReadPointer (0), work.getReadPointer (1), dest.data(), kFrames);
        const auto t1 = bench::nowNs();
        return (double) (t1 - t0);
    };

    for (int w = 0; w < 500; ++w) // warm-up, not recorded
    {
        runSubject (inputs[(size_t) (w % kDistinct)]);
        runReference (inputs[(size_t) (w % kDistinct)]);
    }

    auto next = std::chrono::steady_clock::now();

    for (int b = 0; b < blocks; ++b)
    {
        const auto& in = inputs[(size_t) (b % kDistinct)];
        double s, r;

        if (b % 2 == 0) { s = runSubject (in); r = runReference (in); }
        else            { r = runReference (in); s = runSubject (in); }

        subject.push_back (s);
        reference.push_back (r);

        if (breakdown)
        {
            auto t0 = bench::nowNs();
            VelmarStreamProcessor::convertBlock (in.getArrayOfReadPointers(), 2, kFrames, dest.data());
            auto t1 = bench::nowNs();
            processor.getStreamer().write (dest.data(), 2 * kFrames, 2); // push and wake, as processBlock does
            auto t2 = bench::nowNs();
            processor.getStreamer().notify(); // the wake-up alone
            auto t3 = bench::nowNs();
            convertNs.push_back ((double) (t1 - t0));
            pushNs.push_back ((double) (t2 - t1) - (double) (t3 - t2));
            notifyNs.push_back ((double) (t3 - t2));
        }

        next += std::chrono::microseconds (spacingUs);
        std::this_thread::sleep_until (next);
    }

    const bool listening = processor.getStreamer().isListening();
    processor.setPlayHead (nullptr);

    const double sMed = bench::median (subject), rMed = bench::median (reference);
    const double sP999 = bench::percentile (subject, 99.9), rP999 = bench::percentile (reference, 99.9);

    std::printf ("{\"figure\": \"processBlock ratio\", \"blocks\": %d, \"frames\": %d, \"rate\": %d, "
                 "\"subject_median_ns\": %.0f, \"subject_p999_ns\": %.0f, "
                 "\"reference_median_ns\": %.0f, \"reference_p999_ns\": %.0f, "
                 "\"ratio_median\": %.2f, \"ratio_p999\": %.2f, \"streamer_listening\": %s, \"realtime\": %s",
                 blocks, kFrames, kRate, sMed, sP999, rMed, rP999, sMed / rMed, sP999 / rP999,
                 listening ? "true" : "false", realtime ? "true" : "false");

    if (breakdown)
        std::printf (", \"convert_median_ns\": %.0f, \"push_median_ns\": %.0f, \"notify_median_ns\": %.0f, "
                     "\"notify_p999_ns\": %.0f",
                     bench::median (convertNs), bench::median (pushNs), bench::median (notifyNs),
                     bench::percentile (notifyNs, 99.9));

    std::printf ("}\n");
    return 0;
}
