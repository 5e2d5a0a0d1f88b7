#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "encoders/Pcm16.h"

#include <cmath>
#include <csignal>
#include <limits>

#include <sys/prctl.h>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace
{
// A listener that vanishes must make a write fail, not end the host process.
const bool brokenPipeIgnored = []
{
    std::signal (SIGPIPE, SIG_IGN);
    return true;
}();

constexpr int kMuteDelayMs = 250;

// Until the host lends the plug-in its run loop (when the window first opens),
// JUCE runs the plug-in's messages on a thread of its own that looks for work
// and then sleeps for a millisecond, over and over: about a thousand wake-ups a
// second for as long as the session runs, mostly with the window never opened.
// With a timer slack that thread's sleeps end in batches, a few dozen times a
// second, and the screen's 250 ms ticks arrive at most this much later.
constexpr unsigned long kMessageThreadSlackNs = 50'000'000;

void relaxOwnMessageThread()
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    juce::MessageManager::callAsync ([]
    {
        // A host's own thread running our messages is not ours to change: only
        // a message thread that JUCE started itself is a juce::Thread.
        if (juce::Thread::getCurrentThread() != nullptr)
            ::prctl (PR_SET_TIMERSLACK, kMessageThreadSlackNs, 0UL, 0UL, 0UL);
    });
}

#if defined(__SSE2__)
// Eight samples of one channel at once, with exactly the result of Pcm16::from:
// NaN becomes 0, the clip is the same, the product is taken in double as there,
// and the conversion rounds in the current mode (half to even).
inline __m128i toPcm16x8 (const float* in) noexcept
{
    const auto lo = _mm_set1_ps (-1.0f), hi = _mm_set1_ps (1.0f);
    const auto scale = _mm_set1_pd (32767.0);

    auto convert = [&] (__m128 x)
    {
        x = _mm_and_ps (x, _mm_cmpord_ps (x, x));
        x = _mm_min_ps (_mm_max_ps (x, lo), hi);
        const auto first = _mm_cvtpd_epi32 (_mm_mul_pd (_mm_cvtps_pd (x), scale));
        const auto second = _mm_cvtpd_epi32 (_mm_mul_pd (_mm_cvtps_pd (_mm_movehl_ps (x, x)), scale));
        return _mm_unpacklo_epi64 (first, second);
    };

    return _mm_packs_epi32 (convert (_mm_loadu_ps (in)), convert (_mm_loadu_ps (in + 4)));
}
#endif
} // namespace

VelmarStreamProcessor::VelmarStreamProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    juce::ignoreUnused (brokenPipeIgnored);
    relaxOwnMessageThread();
}

VelmarStreamProcessor::~VelmarStreamProcessor() = default;

const juce::String VelmarStreamProcessor::getName() const
{
    return "VORNA";
}

int VelmarStreamProcessor::streamRateFor (double hostRate) noexcept
{
    if (! (hostRate >= 2.0))
        return 1;

    const double rounded = std::nearbyint (hostRate); // ties to even in the default mode
    if (rounded >= (double) std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();

    return std::max (1, (int) rounded);
}

void VelmarStreamProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const int channels = getTotalNumOutputChannels() >= 2 ? 2 : 1;
    const int rate = streamRateFor (sampleRate);

    const bool restart = streamer.getRing() == nullptr
                      || ! streamer.isThreadRunning()
                      || streamer.getSampleRate() != rate
                      || streamer.getNumChannels() != channels;

    if (restart)
    {
        streamer.shutdown();
        streamer.setFormat (rate, channels);

        const auto capacity = (int64_t) rate * 4 * channels;
        streamer.createRing ((int) std::min<int64_t> (capacity, std::numeric_limits<int>::max() - 1));
        streamer.startThread();
    }

    interleaved.assign ((size_t) std::max (1, samplesPerBlock) * 2, 0);
    streamChannels.store (channels);
}

void VelmarStreamProcessor::releaseResources() {}

bool VelmarStreamProcessor::muteIsDue (uint32_t nowMs, uint32_t listenersSinceMs) noexcept
{
    // The millisecond counter wraps every 49.7 days; the difference taken in
    // its own 32 bits stays right across the wrap.
    return (uint32_t) (nowMs - listenersSinceMs) >= (uint32_t) kMuteDelayMs;
}

int16_t VelmarStreamProcessor::toPcm16 (float x) noexcept
{
    return Pcm16::from (x);
}

void VelmarStreamProcessor::convertBlock (const float* const* channels, int numChannels, int numFrames, int16_t* dest) noexcept
{
    if (numChannels <= 0 || numFrames <= 0)
        return;

    // The audio thread runs this on every block: the bulk goes eight frames at a
    // time, the rest sample by sample.
    int start = 0;

    if (numChannels == 1)
    {
        const float* in = channels[0];

       #if defined(__SSE2__)
        for (; start + 8 <= numFrames; start += 8)
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest + start), toPcm16x8 (in + start));
       #endif

        for (int i = start; i < numFrames; ++i)
            dest[i] = toPcm16 (in[i]);

        return;
    }

    const float* left = channels[0];
    const float* right = channels[1];

   #if defined(__SSE2__)
    for (; start + 8 <= numFrames; start += 8)
    {
        const auto l = toPcm16x8 (left + start);
        const auto r = toPcm16x8 (right + start);
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest + 2 * start), _mm_unpacklo_epi16 (l, r));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest + 2 * start + 8), _mm_unpackhi_epi16 (l, r));
    }
   #endif

    for (int i = start; i < numFrames; ++i)
    {
        dest[2 * i] = toPcm16 (left[i]);
        dest[2 * i + 1] = toPcm16 (right[i]);
    }
}

void VelmarStreamProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    if (auto* head = getPlayHead())
    {
        if (const auto info = head->getPosition())
        {
            const bool playing = info->getIsPlaying();

            if (! wasPlaying.exchange (playing) && playing)
                playStartMs.store (juce::Time::getMillisecondCounter());

            transport.publish (playing, info->getTimeInSeconds().orFallback (0.0));
        }
    }

    const int numFrames = buffer.getNumSamples();
    const int bufferChannels = buffer.getNumChannels();
    const int width = bufferChannels >= 2 ? numFrames * 2 : numFrames;

    if (numFrames <= 0 || bufferChannels <= 0)
        return;

    // A block larger than the host announced cannot be streamed without
    // allocating, but it is still muted below: no full-level blips on the
    // speakers while phones listen.
    const bool fitsScratch = width <= (int) interleaved.size();

    if (fitsScratch)
        convertBlock (buffer.getArrayOfReadPointers(), bufferChannels, numFrames, interleaved.data());

    if (fitsScratch)
    {
        const int channels = streamChannels.load();
        streamer.write (interleaved.data(), std::min (channels * numFrames, (int) interleaved.size()), channels);
    }

    if (streamer.getListenerCount() <= 0)
    {
        listenersSinceMs.store (0);
        return;
    }

    const uint32_t now = juce::Time::getMillisecondCounter();

    if (listenersSinceMs.load() == 0)
        listenersSinceMs.store (now);

    if (muteIsDue (now, (uint32_t) listenersSinceMs.load()))
        buffer.clear();
}

double VelmarStreamProcessor::getTailLengthSeconds() const { return 0.0; }
bool VelmarStreamProcessor::acceptsMidi() const { return false; }
bool VelmarStreamProcessor::producesMidi() const { return false; }
bool VelmarStreamProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* VelmarStreamProcessor::createEditor()
{
    return new VelmarStreamEditor (*this);
}

bool VelmarStreamProcessor::hasEditor() const { return true; }

int VelmarStreamProcessor::getNumPrograms() { return 1; }
int VelmarStreamProcessor::getCurrentProgram() { return 0; }
void VelmarStreamProcessor::setCurrentProgram (int) {}
const juce::String VelmarStreamProcessor::getProgramName (int) { return {}; }
void VelmarStreamProcessor::changeProgramName (int, const juce::String&) {}

void VelmarStreamProcessor::getStateInformation (juce::MemoryBlock&) {}
void VelmarStreamProcessor::setStateInformation (const void*, int) {}

bool VelmarStreamProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == out;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmarStreamProcessor();
}
