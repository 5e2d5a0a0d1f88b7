#pragma once

// A plain POSIX TCP client for talking to the server byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test_client
{
using Clock = std::chrono::steady_clock;

inline int msSince (Clock::time_point t0)
{
    return (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - t0).count();
}

class TestClient
{
public:
    TestClient() = default;
    TestClient (const TestClient&) = delete;
    TestClient& operator= (const TestClient&) = delete;
    ~TestClient() { close(); }

    /** receiveBuffer > 0 shrinks the receive buffer before connecting, and
        windowClamp > 0 caps the window this end ever advertises. */
    bool connect (int port = 3000, int receiveBuffer = 0, int windowClamp = 0)
    {
        close();
        fd = ::socket (AF_INET, SOCK_STREAM, 0);

        if (receiveBuffer > 0)
            ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof (receiveBuffer));

        if (windowClamp > 0 && ::setsockopt (fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &windowClamp, sizeof (windowClamp)) != 0)
            return false;

        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons ((uint16_t) port);
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        return ::connect (fd, (sockaddr*) &a, sizeof (a)) == 0;
    }

    int localPort() const
    {
        sockaddr_in a {};
        socklen_t len = sizeof (a);
        ::getsockname (fd, (sockaddr*) &a, &len);
        return ntohs (a.sin_port);
    }

    bool send (const std::string& bytes)
    {
        size_t done = 0;

        while (done < bytes.size())
        {
            const auto n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);

            if (n <= 0)
                return false;

            done += (size_t) n;
        }

        return true;
    }

    void shutdownWrite() { ::shutdown (fd, SHUT_WR); }

    int handle() const { return fd; }

    /** Reads until the peer closes, an error, or timeoutMs. */
    std::string readAll (int timeoutMs = 5000, bool* closedByPeer = nullptr)
    {
        std::string out;
        const auto t0 = Clock::now();
        bool closed = false;

        while (msSince (t0) < timeoutMs)
        {
            pollfd p { fd, POLLIN, 0 };

            if (::poll (&p, 1, 20) <= 0)
                continue;

            char buf[65536];
            const auto n = ::recv (fd, buf, sizeof (buf), 0);

            if (n <= 0)
            {
                closed = true;
                break;
            }

            out.append (buf, (size_t) n);
        }

        if (closedByPeer != nullptr)
            *closedByPeer = closed;

        return out;
    }

    /** Reads exactly n bytes unless the peer closes or timeoutMs passes. */
    std::string readExactly (size_t n, int timeoutMs = 5000)
    {
        std::string out;
        const auto t0 = Clock::now();

        while (out.size() < n && msSince (t0) < timeoutMs)
        {
            pollfd p { fd, POLLIN, 0 };

            if (::poll (&p, 1, 20) <= 0)
                continue;

            char buf[65536];
            const auto n2 = ::recv (fd, buf, std::min (sizeof (buf), n - out.size()), 0);

            if (n2 <= 0)
                break;

            out.append (buf, (size_t) n2);
        }

        return out;
    }

    /** Reads up to and including the blank line that ends a reply header. */
    std::string readHeader (int timeoutMs = 5000)
    {
        std::string out;
        const auto t0 = Clock::now();

        while (out.find ("\r\n\r\n") == std::string::npos && msSince (t0) < timeoutMs)
        {
            pollfd p { fd, POLLIN, 0 };

            if (::poll (&p, 1, 20) <= 0)
                continue;

            char c;

            if (::recv (fd, &c, 1, 0) != 1)
                break;

            out += c;
        }

        return out;
    }

    /** Closes with a reset instead of an orderly shutdown. */
    void reset()
    {
        linger l { 1, 0 };
        ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &l, sizeof (l));
        close();
    }

    void close()
    {
        if (fd >= 0)
            ::close (fd);

        fd = -1;
    }

    int fd = -1;
};

/** The bytes from this client that wait unread at the server's end of its
    connection, from the kernel's table of TCP sockets; -1 while there is no
    such socket. Nought once the server has read the whole request. */
inline long unreadByServer (const TestClient& client)
{
    std::ifstream table ("/proc/net/tcp");
    std::string line;
    std::getline (table, line);

    while (std::getline (table, line))
    {
        std::istringstream fields (line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;

        const auto port = [] (const std::string& endpoint) { return std::stoi (endpoint.substr (endpoint.find (':') + 1), nullptr, 16); };

        if (port (local) == 3000 && port (remote) == client.localPort())
            return std::stol (queues.substr (queues.find (':') + 1), nullptr, 16);
    }

    return -1;
}

/** Sends a whole request and returns everything the server wrote back. */
inline std::string exchange (const std::string& request, int timeoutMs = 5000)
{
    TestClient c;

    if (! c.connect())
        return "<no connection>";

    c.send (request);
    return c.readAll (timeoutMs);
}
/** Starts a streamer's thread at the given format, as prepareToPlay does, and
    waits until it serves port 3000. */
template <typename Streamer>
bool startStreaming (Streamer& streamer, int rate, int channels)
{
    streamer.setFormat (rate, channels);
    streamer.createRing (rate * 4 * channels);
    streamer.startThread();

    const auto t0 = Clock::now();
    while (! streamer.isListening() && msSince (t0) < 3000)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    return streamer.isListening();
}
} // namespace test_client
