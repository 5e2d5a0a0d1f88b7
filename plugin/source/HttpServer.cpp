#include "HttpServer.h"
#include "WebRtcStreamer.h"

HttpServer::HttpServer() : juce::Thread ("VelmarStreamHTTP") {}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::run()
{
}

void HttpServer::serveWebRtcOffer (juce::StreamingSocket& socket, const juce::String&)
{
    socket.close();
}

void HttpServer::stop()
{
    signalThreadShouldExit();

    if (listener != nullptr)
        listener->close();

    stopThread (1500);

    {
        std::lock_guard<std::mutex> lock (clientsLock);

        for (auto& c : clients)
            if (c.socket != nullptr)
                c.socket->close();

        while (! clients.empty())
            clients.pop_back();

        clientCount.store (0);
    }

    listener.reset();
    port.store (0);
}
