#pragma once

#include <juce_core/juce_core.h>

#include "TransportState.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class Mp3Listeners;
class WebRtcStreamer;

/** The built-in HTTP/1.1 server: one request per connection, /stream listeners
    handed over to the MP3 listeners, offers to the WebRTC engine.

    The thread accepts; every accepted connection is served on a short-lived
    worker of its own (at most maxConnections at once), so that a slow peer or a
    WebRTC offer waiting for its candidates never holds up other requests. Every
    read and write of a request is bounded by a deadline, and every wait gives
    up within a poll slice once the server stops.
*/
class HttpServer : public juce::Thread
{
public:
    /** What /discover and the status page announce of the stream. */
    struct Format
    {
        int sampleRate = 0;
        int channels = 0;
        int bitrateKbps = 192;
    };

    /** What was read of one request. */
    struct Request
    {
        juce::String method, path, contentType, body;
        int contentLength = 0;
    };

    /** webRtc may be null: offers then get the 503. */
    HttpServer (Mp3Listeners& listeners, WebRtcStreamer* webRtc);
    ~HttpServer() override;

    /** Listens on the port (0: any free one) of every local address, or of the
        one given, and starts the thread; false, with nothing left open, when
        the port cannot be had. */
    bool start (int port, Format format, const juce::String& address = {});

    /** Stops the thread, closes the listening socket and every listener. */
    void stop();

    void setFormat (Format format) noexcept;

    /** The host's transport as last seen (audio thread; atomic stores only). */
    void setTransport (bool playing, double seconds) noexcept;

    /** What /position reports; the audio thread publishes into it directly. */
    TransportState& getTransport() noexcept { return transport; }

    /** The port being served, or 0. */
    int getPort() const noexcept { return port.load(); }

    /** Reads the request line, the headers and, for the offer routes only, the
        body. Whatever has not arrived when the deadline passes counts as a
        failed read, so the request is routed with what was read. */
    Request readRequest (juce::StreamingSocket& socket, int deadlineMs = requestDeadlineMs);

    void run() override;

    static constexpr int requestDeadlineMs = 3000;
    static constexpr int replyWriteTimeoutMs = 2000;
    // Peers that connect and send nothing hold a worker until requestDeadlineMs;
    // a hundred of them must still leave room for the phone's own requests.
    static constexpr int maxConnections = 128;
    static constexpr int maxBodyBytes = 65536;
    static constexpr int maxLineBytes = 2047;

private:
    friend struct TestSeams;
    struct Connection;

    void serveConnection (std::unique_ptr<juce::StreamingSocket> socket);
    void serveListener (std::unique_ptr<juce::StreamingSocket> socket);
    void serveWebRtcOffer (juce::StreamingSocket& socket, const juce::String& offer);
    void closeConnection (juce::StreamingSocket& socket);

    /** Receives up to size bytes before the deadline: how many arrived (above 0),
        0 when the peer has closed, or -1 on an error, at the deadline or when the
        server stops. */
    int receiveWithin (int handle, void* dest, int size, juce::uint32 deadline);

    juce::String readLine (juce::StreamingSocket& socket, juce::uint32 deadline, bool& failed);

    /** Writes the whole text; true only if every byte went out. Gives up on a
        dead connection, after replyWriteTimeoutMs, or when the server stops. */
    bool sendAll (juce::StreamingSocket& socket, const juce::String& text);
    bool sendAll (juce::StreamingSocket& socket, const void* data, size_t size);
    void reapConnections (bool waitForAll);

    juce::String discoveryBody();
    juce::String positionBody() const;
    juce::String statusPageBody() const;

    Mp3Listeners& listeners;
    WebRtcStreamer* const webRtc;

    std::unique_ptr<juce::StreamingSocket> listener;
    std::atomic<int> port { 0 };
    std::atomic<int> sampleRate { 0 };
    std::atomic<int> channels { 0 };
    std::atomic<int> bitrate { 192 };
    TransportState transport;

    std::vector<std::unique_ptr<Connection>> connections; // the server thread's alone

    JUCE_DECLARE_NON_COPYABLE (HttpServer)
};
