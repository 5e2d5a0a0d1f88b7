#include "AudioStreamer.h"

#include <algorithm>
#include <functional>

namespace
{
// Ring storage is read and written through relaxed atomic accesses: on overflow
// the writer may reuse slots that the reader is copying at that very moment.
// The reader notices (discardCount changed, or its index exchange fails) and
// throws the copy away, so the torn values are never used; the atomic accesses
// keep that overlap well defined.
inline void copyIn (int16_t* storage, const int16_t* src, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        std::atomic_ref<int16_t> (storage[i]).store (src[i], std::memory_order_relaxed);
}

inline void copyOut (int16_t* dest, int16_t* storage, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        dest[i] = std::atomic_ref<int16_t> (storage[i]).load (std::memory_order_relaxed);
}

inline int queuedBetween (int read, int write, int size) noexcept
{
    return write >= read ? write - read : write - read + size;
}
} // namespace

int AudioStreamer::Fifo::numQueued() const noexcept
{
    return queuedBetween (readIndex.load(), writeIndex.load(), size);
}

AudioStreamer::AudioStreamer() : juce::Thread ("VelmarStreamer") {}

AudioStreamer::~AudioStreamer()
{
    shutdown();
}

void AudioStreamer::createRing (int capacity)
{
    capacity = std::max (1, capacity);
    ring.assign ((size_t) capacity, 0);
    fifo = std::make_unique<Fifo> (capacity);
}

int AudioStreamer::getNumQueued() const noexcept
{
    return fifo != nullptr ? fifo->numQueued() : 0;
}

// Overflow: the writer moves the read index itself, with a compare-and-exchange,
// so that it never waits for the reader. The reader publishes its progress with a
// compare-and-exchange as well; whichever side loses simply looks again. A discard
// is announced through discardCount before the read index moves, so a reader that
// copied while slots were being reused can tell and retry.
int AudioStreamer::pushSamples (const int16_t* samples, int count, int channels) noexcept
{
    auto* f = fifo.get();

    if (f == nullptr || samples == nullptr || count <= 0)
        return 0;

    const int size = f->size;
    channels = std::max (1, channels);
    int discarded = 0;

    for (;;)
    {
        int read = f->readIndex.load();
        const int write = f->writeIndex.load();
        const int queued = queuedBetween (read, write, size);
        const int freeSpace = size - queued - 1;

        if (count <= freeSpace)
            break;

        const int excess = count - freeSpace;
        const int drop = std::min (((excess + channels - 1) / channels) * channels, queued);

        f->discardCount.fetch_add (1);

        if (f->readIndex.compare_exchange_strong (read, (read + drop) % size))
        {
            discarded = drop;
            break;
        }
    }

    const int read = f->readIndex.load();
    const int write = f->writeIndex.load();
    const int freeSpace = size - queuedBetween (read, write, size) - 1;
    const int n = count <= freeSpace ? count : (freeSpace / channels) * channels;

    if (n <= 0)
        return discarded;

    const int first = std::min (n, size - write);
    copyIn (ring.data() + write, samples, first);

    if (n > first)
        copyIn (ring.data(), samples + first, n - first);

    f->writeIndex.store ((write + n) % size);
    return discarded;
}

int AudioStreamer::discardOldest (int count) noexcept
{
    auto* f = fifo.get();

    if (f == nullptr || count <= 0)
        return 0;

    const int channels = std::max (1, numChannels.load());
    const int size = f->size;

    for (;;)
    {
        int read = f->readIndex.load();
        const int queued = queuedBetween (read, f->writeIndex.load(), size);
        const int n = (std::min (count, queued) / channels) * channels;

        if (n <= 0)
            return 0;

        // Losing to a writer that discarded at the same moment just means
        // looking again at the new read index.
        if (f->readIndex.compare_exchange_strong (read, (read + n) % size))
            return n;
    }
}

int AudioStreamer::readChunk (int16_t* dest, int capacity) noexcept
{
    auto* f = fifo.get();

    if (f == nullptr || dest == nullptr || capacity <= 0)
        return 0;

    const int size = f->size;

    // Each retry means the writer discarded during our copy; it only overflows once
    // per block, so a handful of attempts always suffices in practice.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const auto discards = f->discardCount.load();
        int read = f->readIndex.load();
        const int write = f->writeIndex.load();
        const int queued = queuedBetween (read, write, size);

        if (queued <= 0)
            return 0;

        const int n = std::min (queued, capacity);
        const int first = std::min (n, size - read);
        copyOut (dest, ring.data() + read, first);

        if (n > first)
            copyOut (dest + first, ring.data(), n - first);

        if (f->discardCount.load() != discards)
            continue;

        if (f->readIndex.compare_exchange_strong (read, (read + n) % size))
            return n;
    }

    return 0;
}

void AudioStreamer::setFormat (int rate, int channels) noexcept
{
    sampleRate.store (rate);
    numChannels.store (channels);
}

int AudioStreamer::getListenerCount() const noexcept
{
    return mp3Listeners.count() + webRtc.getConnectedPeerCount();
}

void AudioStreamer::run()
{
    const int rate = sampleRate.load();
    const int channels = numChannels.load();

    // Starting allocates and makes threads, any of which the system may
    // refuse. An exception leaving this thread would end the whole DAW
    // (std::terminate); instead the engine does not listen, and the screen
    // says NOT READY.
    try
    {
        if (! mp3.init (rate, channels, mp3BitrateKbps))
            return;

        opus.init (rate, channels, 256);

        // The engine checks its elements and warms up on its own thread now, so
        // that the first phone is answered quickly; hosts that only scan the
        // plug-in never get this far.
        webRtc.start();

        listening.store (httpServer.start (httpPort, { rate, channels, mp3BitrateKbps }));

        if (listening.load())
        {
            if (beforeRelayStart != nullptr)
                beforeRelayStart();

            // The relay to Icecast, when relay.conf asks for one.
            relay.startFromDefaultFile (rate, channels, mp3BitrateKbps);
            streamLoop (rate, channels);
        }
    }
    catch (...)
    {
        listening.store (false);
    }

    relay.stop();
    httpServer.stop();
    webRtc.close();
    opus.close();
    mp3.close();
    listening.store (false);
}

void AudioStreamer::streamLoop (int rate, int channels)
{
    const int c = std::max (1, channels);
    const int backlogLimit = c * (int) ((int64_t) rate * maxBacklogMs / 1000);
    const int backlogKeep = c * (int) ((int64_t) rate * backlogKeptMs / 1000);
    std::vector<int16_t> chunk ((size_t) std::max (c * (rate / 10), c * 1152), 0);
    std::vector<uint8_t> mp3Bytes;
    mp3Bytes.reserve (16384);
    int failedInARow = 0;
    failedPasses.store (0);

    while (! threadShouldExit() && fifo != nullptr)
    {
        try
        {
            if (beforePass != nullptr)
                beforePass();

            const int queued = getNumQueued();

            if (queued <= 0)
            {
                wait (50);
                continue;
            }

            // Only a stall (a busy machine, a debugger) builds a backlog this
            // long. Sending it all would leave every player that much behind
            // for the rest of its session, so skip to the newest audio.
            if (queued > backlogLimit)
                backlogSamplesDropped.fetch_add (discardOldest (queued - backlogKeep));

            const int n = readChunk (chunk.data(), (int) chunk.size());
            const int frames = n / c;

            if (frames <= 0)
                continue;

            if (webRtc.getConnectedPeerCount() > 0)
            {
                auto* self = this;
                const OpusStreamEncoder::PacketSink sink = [self] (const unsigned char* data, int size)
                {
                    self->webRtc.sendOpusPacket (data, size);
                };
                opus.encode (chunk.data(), frames, sink);
            }

            mp3Bytes.clear();
            mp3.encode (chunk.data(), frames, mp3Bytes);

            if (! mp3Bytes.empty())
            {
                mp3Listeners.send (mp3Bytes);
                relay.push (mp3Bytes.data(), mp3Bytes.size()); // never waits
            }

            failedInARow = 0;
        }
        catch (...)
        {
            failedPasses.fetch_add (1);

            // A passing failure (a failed allocation) gets its pause and a
            // retry; one that persists ends the run, and the screen says so.
            if (++failedInARow >= maxFailedPassesInARow)
                break;

            wait (10);
        }
    }
}

void AudioStreamer::shutdown()
{
    if (isThreadRunning())
    {
        signalThreadShouldExit();
        notify();

        // Every wait of the thread and of what it started gives up within a few
        // tens of milliseconds of the exit request. A forced kill would take the
        // host process down with it, so the thread is only ever waited for.
        waitForThreadToExit (-1);
    }

    relay.stop();
    httpServer.stop();
    webRtc.close();
    opus.close();
    mp3.close();
    listening.store (false);
}
