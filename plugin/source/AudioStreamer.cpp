#include "AudioStreamer.h"

#include <algorithm>
#include <functional>

AudioStreamer::AudioStreamer() : juce::Thread ("VelmarStreamer") {}

AudioStreamer::~AudioStreamer()
{
    shutdown();
}

void AudioStreamer::createRing (int capacity)
{
    ring = std::make_unique<HandoffRing> (capacity);
}

int AudioStreamer::getNumQueued() const noexcept
{
    return ring != nullptr ? ring->numQueued() : 0;
}

void AudioStreamer::write (const int16_t* samples, int count, int channels) noexcept
{
    if (ring == nullptr || count <= 0)
        return;

    ring->write (samples, count, channels);
    notify();
}

int AudioStreamer::readChunk (int16_t* dest, int capacity) noexcept
{
    return ring != nullptr ? ring->readChunk (dest, capacity) : 0;
}

void AudioStreamer::setFormat (int rate, int channels) noexcept
{
    sampleRate.store (rate);
    numChannels.store (channels);
}

int AudioStreamer::getListenerCount() const noexcept
{
    return mp3Listeners.count() + flacListeners.count() + webRtc.getConnectedPeerCount();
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

        // The header every lossless listener reads first; it is fixed by the
        // format, so it is made once, before the first one can ask. Without it
        // the lossless lane refuses its listeners and the others play on.
        flac.init (rate, channels);
        flacListeners.setStreamHeader (flac.streamHeader());

        // A second of the newest frames for each lossless listener who joins
        // a running lane, so that its player starts full. The space is taken
        // here, once a run, never while the frames flow.
        flacListeners.keepRecentFrames (Listeners::maxRecentBytes, rate);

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
    flac.close();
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
    std::vector<uint8_t> flacBytes;
    flacBytes.reserve (65536);
    bool flacRunning = false;
    int failedInARow = 0;
    failedPasses.store (0);

    while (! threadShouldExit() && ring != nullptr)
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
                backlogSamplesDropped.fetch_add (ring->discardOldest (queued - backlogKeep, c));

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

            // With nobody on the lossless lane the encoder is left alone
            // altogether. The first listener after a pause gets a stream that
            // starts with this pass, not one that joins audio from before the
            // pause to it inside a frame.
            if (flacListeners.count() > 0)
            {
                if (! flacRunning)
                    flacRunning = flac.restart();

                flacBytes.clear();
                const int flacSamples = flac.encode (chunk.data(), frames, flacBytes);

                if (! flacBytes.empty())
                    flacListeners.send (flacBytes, flacSamples);
            }
            else
            {
                flacRunning = false;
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
    flac.close();
    mp3.close();
    listening.store (false);
}
