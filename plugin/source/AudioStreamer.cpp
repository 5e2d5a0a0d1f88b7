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

void AudioStreamer::run()
{
    const int rate = sampleRate.load();
    const int channels = numChannels.load();
    const int kbps = mp3BitrateKbps;

    if (! mp3.init (rate, channels, kbps))
        return;

    opus.init (rate, channels, 256);

    // The engine checks its elements and warms up on its own thread now, so
    // that the first phone is answered quickly; hosts that only scan the
    // plug-in never get this far.
    webRtc.start();

    httpServer.sampleRate.store (rate);
    httpServer.channels.store (channels);
    httpServer.bitrate.store (kbps);
    httpServer.webrtc.store (&webRtc);

    httpServer.stop();

    httpServer.listener = std::make_unique<juce::StreamingSocket>();

    if (httpServer.listener->createListener (httpPort))
    {
        httpServer.port.store (httpPort);
        httpServer.startThread();
        listening.store (true);
    }
    else
    {
        httpServer.listener->close();
        httpServer.listener.reset();
        listening.store (false);
    }

    if (! listening.load())
        return;

    relay.startFromDefaultFile (rate, channels, kbps); // relay: reads relay.conf

    {
        const int c = std::max (1, channels);
        const int backlogLimit = c * (int) ((int64_t) rate * maxBacklogMs / 1000);
        const int backlogKeep = c * (int) ((int64_t) rate * backlogKeptMs / 1000);
        std::vector<int16_t> chunk ((size_t) std::max (c * (rate / 10), c * 1152), 0);
        std::vector<uint8_t> mp3Bytes;
        mp3Bytes.reserve (16384);

        while (! threadShouldExit() && fifo != nullptr)
        {
            try
            {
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
                    fanOut (mp3Bytes);
                    relay.push (mp3Bytes.data(), mp3Bytes.size()); // relay: never waits
                }
            }
            catch (...)
            {
                wait (10);
            }
        }
    }

    relay.stop(); // relay
    httpServer.stop();
    webRtc.close();
    opus.close();
    mp3.close();
    listening.store (false);
}

void AudioStreamer::fanOut (const std::vector<uint8_t>& batch)
{
    std::lock_guard<std::mutex> lock (httpServer.clientsLock);
    auto& clients = httpServer.clients;

    if (clients.empty())
        return;

    const auto size = (int) batch.size();

    for (auto it = clients.begin(); it != clients.end();)
    {
        auto& socket = it->socket;

        if (socket == nullptr)
        {
            it = clients.erase (it);
            continue;
        }

        auto drop = [&]
        {
            socket->close();
            it = clients.erase (it);
        };

        if (! socket->isConnected())
        {
            drop();
            continue;
        }

        const int ready = socket->waitUntilReady (false, 0);

        // A listener that takes nothing in time misses this batch, exactly as
        // one that was not writable at all.
        const int written = ready > 0 ? HttpServer::writeWithin (*socket, batch.data(), size, listenerWriteBudgetMs)
                                       : ready;

        if (written < 0)
        {
            drop();
        }
        else if (written == 0)
        {
            if (++it->stallCount >= maxStallCount)
                drop();
            else
                ++it;
        }
        else if (written < size)
        {
            // The rest of this batch will never follow, so the stream would lose
            // its frame alignment.
            drop();
        }
        else
        {
            it->stallCount = 0;
            ++it;
        }
    }

    httpServer.clientCount.store ((int) clients.size());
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

    relay.stop(); // relay
    httpServer.stop();
    webRtc.close();
    opus.close();
    mp3.close();
    listening.store (false);
}
