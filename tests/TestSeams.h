#pragma once

// The one place where tests reach into the product's private state: to fake
// listeners or a transport, to hold a lock as a stall would, or to look at
// what no accessor shows. The product's classes name this struct as a friend
// and nothing else.

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

struct TestSeams
{
    // A lane's listeners (MP3 or lossless)
    static void setMp3ListenerCount (Listeners& l, int n) { l.listenerCount = n; }
    static std::mutex& lockOf (Listeners& l) { return l.lock; }

    static int stallCountOf (Listeners& l, size_t index)
    {
        std::lock_guard<std::mutex> guard (l.lock);
        return index < l.listeners.size() ? l.listeners[index].stallCount : -1;
    }

    /** The stall count and the server's socket of the listener whose peer is at
        this port (-1 when there is none). */
    static int stallCountOfPeer (Listeners& l, int peerPort)
    {
        std::lock_guard<std::mutex> guard (l.lock);
        const auto* entry = findPeer (l, peerPort);
        return entry != nullptr ? entry->stallCount : -1;
    }

    static int socketOfPeer (Listeners& l, int peerPort)
    {
        std::lock_guard<std::mutex> guard (l.lock);
        const auto* entry = findPeer (l, peerPort);
        return entry != nullptr ? entry->socket->getRawSocketHandle() : -1;
    }

    /** A registration whose socket is already gone. */
    static void addEmptyListener (Listeners& l)
    {
        std::lock_guard<std::mutex> guard (l.lock);
        l.listeners.push_back ({});
    }

    static const Listeners::Listener* findPeer (const Listeners& l, int peerPort)
    {
        for (const auto& entry : l.listeners)
        {
            sockaddr_in peer {};
            socklen_t len = sizeof (peer);

            if (entry.socket != nullptr
                && ::getpeername (entry.socket->getRawSocketHandle(), (sockaddr*) &peer, &len) == 0
                && ntohs (peer.sin_port) == peerPort)
                return &entry;
        }

        return nullptr;
    }

    // The MP3 encoder
    static const void* handleOf (const Mp3Encoder& e) { return e.encoder; }
    static int sampleRateOf (const Mp3Encoder& e) { return e.sampleRate; }
    static int channelsOf (const Mp3Encoder& e) { return e.channels; }
    static int bitrateOf (const Mp3Encoder& e) { return e.bitrateKbps; }
    static int samplesPerPassOf (const Mp3Encoder& e) { return e.samplesPerPass; }
    static size_t frameBufferSizeOf (const Mp3Encoder& e) { return e.frameBuffer.size(); }
    static int& frameFillOf (Mp3Encoder& e) { return e.frameFill; }
    static bool codesMonoAsStereo (const Mp3Encoder& e) { return e.monoAsStereo; }

    // The Opus encoder
    static OpusEncoder* handleOf (const OpusStreamEncoder& e) { return e.encoder; }
    static int bitrateOf (const OpusStreamEncoder& e) { return e.bitrateKbps; }
    static double resampleRatioOf (const OpusStreamEncoder& e) { return e.resampleRatio; }
    static const std::vector<int16_t>& pending48kOf (const OpusStreamEncoder& e) { return e.pending48k; }
    static std::vector<float>& pendingInputOf (OpusStreamEncoder& e, int channel) { return e.pendingInput[(size_t) channel]; }

    // The hand-off ring
    static const std::vector<int16_t>& storageOf (const HandoffRing& r) { return r.storage; }

    // The HTTP server
    /** The route table, to add a route of the test's own before start(). */
    static HttpRoutes& routesOf (HttpServer& s) { return s.routes; }

    // The streamer
    static void setListening (AudioStreamer& s, bool listening) { s.listening = listening; }
    static const FlacStreamEncoder& flacEncoderOf (const AudioStreamer& s) { return s.flac; }

    /** Runs at the start of every streaming pass; set it before the thread starts. */
    static void beforeEveryPass (AudioStreamer& s, std::function<void()> f) { s.beforePass = std::move (f); }

    /** Runs as the streamer starts its relay; set it before the thread starts. */
    static void beforeRelayStart (AudioStreamer& s, std::function<void()> f) { s.beforeRelayStart = std::move (f); }

    // The relay
    /** Runs at the start of every connection attempt; set it before the relay starts. */
    static void beforeEveryAttempt (IcecastRelay& r, std::function<void()> f) { r.beforeAttempt = std::move (f); }

    // The editor
    /** Where the window's listen screen looks its addresses up, instead of the system. */
    static void setAddressSource (VelmarStreamEditor& e, juce::StringArray (*find)()) { e.findAddresses = find; }

    // The processor
    static std::atomic<uint64_t>& listenersSinceMs (VelmarStreamProcessor& p) { return p.listenersSinceMs; }
    static std::atomic<bool>& wasPlaying (VelmarStreamProcessor& p) { return p.wasPlaying; }
    static std::atomic<uint64_t>& playStartMs (VelmarStreamProcessor& p) { return p.playStartMs; }
    static std::vector<int16_t>& interleavedOf (VelmarStreamProcessor& p) { return p.interleaved; }
};
