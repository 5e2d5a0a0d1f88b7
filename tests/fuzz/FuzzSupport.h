#pragma once

// A real HttpServer on a loopback port of its own; each fuzz input goes over a
// real connection, so the server reads it exactly as it reads a phone's request.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

namespace fuzz
{
inline void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

/** The stream route's listeners; nobody streams to them here. */
inline Listeners& listeners()
{
    static Listeners l;
    return l;
}

/** Starts a server on 127.0.0.1 at a free port. Lives for the whole process. */
inline HttpServer& startServer (WebRtcStreamer* webrtc)
{
    std::signal (SIGPIPE, SIG_IGN);
    static HttpServer server { listeners(), webrtc };
    check (server.start (0, { 48000, 2, 320 }, "127.0.0.1"), "listening socket");
    return server;
}

struct Reply
{
    std::string header, body;
    bool complete = false; // the header block ended with a blank line
};

/** Sends the request, half-closes, and reads the reply: the header block, then
    Content-Length bytes of body, or everything until the server closes. A
    stream reply stays open, so reading stops after its header. */
inline Reply exchange (HttpServer& server, const uint8_t* data, size_t size, int timeoutMs)
{
    juce::StreamingSocket client;
    check (client.connect ("127.0.0.1", server.getPort(), 2000), "connect");
    const int fd = client.getRawSocketHandle();

    // The server stops reading after the headers (or after 65536 body bytes) and
    // discards the rest, so the send must not wait for it to be taken.
    size_t sent = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (sent < size && juce::Time::getMillisecondCounter() < deadline)
    {
        pollfd p { fd, POLLOUT, 0 };

        if (::poll (&p, 1, 50) <= 0)
            continue;

        const auto n = ::send (fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);

        if (n <= 0)
            break;

        sent += (size_t) n;
    }

    ::shutdown (fd, SHUT_WR);

    Reply reply;
    std::string all;
    long wanted = -1;

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        pollfd p { fd, POLLIN, 0 };

        if (::poll (&p, 1, 50) <= 0)
            continue;

        char buffer[4096];
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

        if (n <= 0)
            break;

        all.append (buffer, (size_t) n);

        if (! reply.complete)
        {
            const auto end = all.find ("\r\n\r\n");

            if (end == std::string::npos)
                continue;

            reply.complete = true;
            reply.header = all.substr (0, end + 4);
            all.erase (0, end + 4);

            if (reply.header.find ("Content-Type: audio/mpeg\r\n") != std::string::npos)
                break;

            if (const auto at = reply.header.find ("Content-Length: "); at != std::string::npos)
                wanted = std::strtol (reply.header.c_str() + at + 16, nullptr, 10);
        }

        if (wanted >= 0 && (long) all.size() >= wanted)
            break;
    }

    reply.body = all;
    return reply;
}

inline int threadCount()
{
    int count = 0;

    if (auto* dir = ::opendir ("/proc/self/task"))
    {
        while (auto* entry = ::readdir (dir))
            count += entry->d_name[0] != '.' ? 1 : 0;

        ::closedir (dir);
    }

    return count;
}

/** Each connection is served on a worker thread that ends a moment after the
    client has hung up. Waiting for it keeps one input's allocations from being
    taken for another's, and its leaks from being missed. */
inline void waitForThreads (int atMost, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (threadCount() > atMost && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);
}

/** The stream route hands its connection to the listener list; nobody streams
    here, so drop them. */
inline void dropListeners()
{
    listeners().closeAll();
}

inline std::string statusLine (const Reply& r)
{
    return r.header.substr (0, r.header.find ("\r\n"));
}
} // namespace fuzz
