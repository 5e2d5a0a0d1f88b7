#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class WebRtcStreamer;

/** The built-in HTTP/1.1 server on port 3000: one request per connection,
    MP3 listeners handed over to the streaming thread.

    The thread accepts; every accepted connection is served on a short-lived
    worker of its own (at most maxConnections at once), so that a slow peer or a
    WebRTC offer waiting for its candidates never holds up other requests. Every
    read and write of a request is bounded by a deadline.
*/
class HttpServer : public juce::Thread
{
public:
    /** One registered MP3 listener. */
    struct Client
    {
        std::unique_ptr<juce::StreamingSocket> socket;
        int stallCount = 0;
    };

    /** What was read of one request. */
    struct Request
    {
        juce::String method, path, body;
        int contentLength = 0;
    };

    HttpServer();
    ~HttpServer() override;

    void run() override;

    /** Stops the thread, closes the listening socket and every listener. */
    void stop();

    void serveWebRtcOffer (juce::StreamingSocket& socket, const juce::String& offer);

    /** Writes the whole text; true only if every byte went out. Gives up on a
        dead connection, after replyWriteTimeoutMs, or when the server stops. */
    bool sendAll (juce::StreamingSocket& socket, const juce::String& text);

    /** Reads the request line, the headers and, for the offer route only, the
        body. Whatever has not arrived when the deadline passes counts as a
        failed read, so the request is routed with what was read. */
    Request readRequest (juce::StreamingSocket& socket, int deadlineMs = requestDeadlineMs);

    /** Writes as much of data as the socket takes within timeoutMs, without ever
        blocking longer. Returns the bytes written (0 if there was no room at
        all), or -1 if the connection failed. */
    static int writeWithin (juce::StreamingSocket& socket, const void* data, int size, int timeoutMs);

    static constexpr int requestDeadlineMs = 3000;
    static constexpr int replyWriteTimeoutMs = 2000;
    // Peers that connect and send nothing hold a worker until requestDeadlineMs;
    // a hundred of them must still leave room for the phone's own requests.
    static constexpr int maxConnections = 128;
    static constexpr int maxBodyBytes = 65536;
    static constexpr int maxLineBytes = 2047;

    // A listener whose phone has left the network sends neither FIN nor RST; with
    // a modest send buffer and a bound on unacknowledged data the kernel reports
    // it as failed within seconds instead of after the buffer fills.
    static constexpr int listenerSendBufferBytes = 65536;
    static constexpr int listenerUserTimeoutMs = 10000;

    std::unique_ptr<juce::StreamingSocket> listener;
    std::atomic<int> port { 0 };
    std::mutex clientsLock;
    std::vector<Client> clients;
    std::atomic<int> clientCount { 0 };
    std::atomic<int> sampleRate { 0 };
    std::atomic<int> channels { 0 };
    std::atomic<int> bitrate { 192 };
    std::atomic<double> position { 0.0 };
    std::atomic<bool> playing { false };
    std::atomic<WebRtcStreamer*> webrtc { nullptr };

private:
    struct Connection;

    void serveConnection (std::unique_ptr<juce::StreamingSocket> socket);
    void registerListener (std::unique_ptr<juce::StreamingSocket> socket);
    void closeConnection (juce::StreamingSocket& socket);

    /** Receives up to size bytes before the deadline: how many arrived (above 0),
        0 when the peer has closed, or -1 on an error, at the deadline or when the
        server stops. */
    int receiveWithin (int handle, void* dest, int size, juce::uint32 deadline);

    juce::String readLine (juce::StreamingSocket& socket, juce::uint32 deadline, bool& failed);
    bool sendBytes (juce::StreamingSocket& socket, const char* data, size_t size);
    void reapConnections (bool waitForAll);

    juce::String discoveryBody();
    juce::String positionBody() const;
    juce::String statusPageBody() const;

    std::vector<std::unique_ptr<Connection>> connections; // the server thread's alone

    JUCE_DECLARE_NON_COPYABLE (HttpServer)
};
