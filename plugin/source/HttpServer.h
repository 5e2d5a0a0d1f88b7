#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class WebRtcStreamer;

/** The built-in HTTP/1.1 server on port 3000: one request per connection,
    MP3 listeners handed over to the streaming thread. */
class HttpServer : public juce::Thread
{
public:
    /** One registered MP3 listener. */
    struct Client
    {
        std::unique_ptr<juce::StreamingSocket> socket;
        int stallCount = 0;
    };

    HttpServer();
    ~HttpServer() override;

    void run() override;

    /** Stops the thread, closes the listening socket and every listener. */
    void stop();

    void serveWebRtcOffer (juce::StreamingSocket& socket, const juce::String& offer);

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
    JUCE_DECLARE_NON_COPYABLE (HttpServer)
};
