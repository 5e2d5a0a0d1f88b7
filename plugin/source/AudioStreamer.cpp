#include "AudioStreamer.h"
#include "net/PortHolder.h"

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
    service.starting();

    // Starting allocates and makes threads, any of which the system may
    // refuse. An exception leaving this thread would end the whole DAW
    // (std::terminate); instead the engine does not listen, and the screen
    // says NOT READY.
    try
    {
        if (! mp3.init (rate, channels, mp3BitrateKbps))
        {
            service.refusedFormat (rate, channels);
            return;
        }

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

        listening.store (openPort ({ rate, channels, mp3BitrateKbps }));

        if (listening.load())
        {
            service.ready();

            if (beforeRelayStart != nullptr)
                beforeRelayStart();

            // The relay to Icecast, when relay.conf asks for one.
            relay.startFromDefaultFile (rate, channels, mp3BitrateKbps);

            // WHIP to an SFU, when relay.conf asks for it: no thread otherwise.
            whip.startFromDefaultFile();
            streamLoop (rate, channels);
        }

        if (threadShouldExit())
            service.stopped();
        else if (listening.load())
            service.failed();
    }
    catch (...)
    {
        listening.store (false);
        service.failed();
    }

    relay.stop();
    whip.stop();
    httpServer.stop();
    webRtc.close();
    opus.close();
    flac.close();
    mp3.close();
    listening.store (false);
}

bool AudioStreamer::openPort (HttpServer::Format format)
{
    // Another program may hold the port for a while (a second DAW, a web
    // server being tried); it is asked for again every few seconds, so the
    // service comes up once the port is free without the DAW restarting it.
    // The audio thread's wake-ups do not cut the pause short: it sleeps in
    // slices and looks only for the exit request.
    while (! threadShouldExit())
    {
        if (httpServer.start (httpPort, format))
            return true;

        service.portUnavailable (httpPort, PortHolder::describe (httpPort));

        for (int slept = 0; slept < ServiceState::portRetrySeconds * 1000 && ! threadShouldExit(); slept += kRetrySliceMs)
            juce::Thread::sleep (kRetrySliceMs);
    }

    return false;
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
    flacBytes.reserve (65536 + 2 * Listeners::maxRecentBytes);
    std::vector<size_t> flacEnds;
    flacEnds.reserve ((size_t) (2 * rate / 1152 + 16)); // a second's frames and more, at 1152 samples each
    PcmHistory history (c * rate);
    auto lastAudioAt = juce::Time::getMillisecondCounter();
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
            {
                backlogSamplesDropped.fetch_add (ring->discardOldest (queued - backlogKeep, c));
                history.clear();
            }

            const int n = readChunk (chunk.data(), (int) chunk.size());
            const int frames = n / c;

            if (frames <= 0)
                continue;

            // Audio from before a pause of the host's would join the new audio
            // with a gap inside a frame: the history starts over after one.
            const auto now = juce::Time::getMillisecondCounter();

            if (now - lastAudioAt > historyGapMs)
                history.clear();

            lastAudioAt = now;

            if (webRtc.wantsOpus())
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
            // altogether. It starts over for the first listener after none, with
            // the last second of audio first, so that its player starts full.
            if (flacListeners.count() > 0)
            {
                flacBytes.clear();
                int flacSamples = 0;

                if (! flacRunning)
                {
                    flacRunning = flac.restart();
                    flacSamples = encodeFlacHistory (history, c, flacBytes, flacEnds);
                }

                flacSamples += flac.encode (chunk.data(), frames, flacBytes);

                if (! flacBytes.empty())
                    flacListeners.send (flacBytes, flacSamples);
            }
            else
            {
                flacRunning = false;
            }

            history.add (chunk.data(), frames * c);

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

int AudioStreamer::encodeFlacHistory (const PcmHistory& history, int channels, std::vector<uint8_t>& out,
                                      std::vector<size_t>& frameEnds)
{
    frameEnds.clear();
    const int samples = flac.encode (history.data(), history.size() / channels, out, &frameEnds);

    if (frameEnds.empty() || out.size() <= Listeners::maxRecentBytes)
        return samples;

    // No more than a joining listener of a running lane is given: the oldest
    // whole frames go. Every frame but the unfinished last holds as many samples.
    size_t cut = 0;
    size_t dropped = 0;

    while (dropped < frameEnds.size() && out.size() - frameEnds[dropped] > Listeners::maxRecentBytes)
        cut = frameEnds[dropped++];

    if (dropped == 0)
        return samples;

    out.erase (out.begin(), out.begin() + (std::ptrdiff_t) cut);
    return samples - (int) ((int64_t) samples * (int64_t) dropped / (int64_t) frameEnds.size());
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
    whip.stop();
    httpServer.stop();
    webRtc.close();
    opus.close();
    flac.close();
    mp3.close();
    listening.store (false);
}
