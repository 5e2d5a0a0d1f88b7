// N HTTP stream listeners in one process, read with epoll and thrown away.
//
//   vorna-listeners --port P [--host H] [--path /stream] --count N
//
// Prints "connected N" once every connection has sent its request. Then reads
// commands on standard input: "report" prints one JSON line about the bytes each
// listener received since the last report (and starts counting anew), "quit" ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
struct Listener
{
    int fd = -1;
    bool open = false;
    bool statusOk = false;
    bool headerDone = false;
    std::string header;
    size_t bytes = 0; // body bytes since the last report
};

int connectTo (const char* host, int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t) port);
    ::inet_pton (AF_INET, host, &addr.sin_addr);

    // Each server accepts one connection at a time; retry while its backlog is full.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        if (::connect (fd, (sockaddr*) &addr, sizeof addr) == 0)
            return fd;

        if (errno != ECONNREFUSED && errno != EAGAIN && errno != ETIMEDOUT)
            break;

        ::usleep (100000);
    }

    ::close (fd);
    return -1;
}

void consume (Listener& l, const char* data, size_t n)
{
    if (! l.headerDone)
    {
        l.header.append (data, n);
        const auto end = l.header.find ("\r\n\r\n");

        if (end == std::string::npos)
            return;

        l.headerDone = true;
        l.statusOk = l.header.rfind ("HTTP/1.", 0) == 0 && l.header.find (" 200 ") != std::string::npos;
        l.bytes += l.header.size() - (end + 4);
        l.header.clear();
        return;
    }

    l.bytes += n;
}

void report (std::vector<Listener>& listeners)
{
    std::vector<size_t> bytes;
    size_t total = 0;
    int open = 0, ok = 0;

    for (auto& l : listeners)
    {
        bytes.push_back (l.bytes);
        total += l.bytes;
        open += l.open ? 1 : 0;
        ok += l.statusOk ? 1 : 0;
        l.bytes = 0;
    }

    std::sort (bytes.begin(), bytes.end());
    std::printf ("{\"listeners\": %zu, \"open\": %d, \"status_ok\": %d, \"total_bytes\": %zu, "
                 "\"min_bytes\": %zu, \"median_bytes\": %zu}\n",
                 listeners.size(), open, ok, total, bytes.empty() ? 0 : bytes.front(),
                 bytes.empty() ? 0 : bytes[bytes.size() / 2]);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    std::string host = "127.0.0.1", path = "/stream";
    int port = 3000, count = 1;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i];
        if (arg == "--host") host = argv[i + 1];
        else if (arg == "--port") port = std::atoi (argv[i + 1]);
        else if (arg == "--path") path = argv[i + 1];
        else if (arg == "--count") count = std::max (0, std::atoi (argv[i + 1]));
    }

    const int ep = ::epoll_create1 (0);
    std::vector<Listener> listeners ((size_t) count);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: vorna-listeners\r\n\r\n";

    for (int i = 0; i < count; ++i)
    {
        auto& l = listeners[(size_t) i];
        l.fd = connectTo (host.c_str(), port);

        if (l.fd < 0)
            continue;

        if (::send (l.fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t) request.size())
        {
            ::close (l.fd);
            l.fd = -1;
            continue;
        }

        ::fcntl (l.fd, F_SETFL, ::fcntl (l.fd, F_GETFL) | O_NONBLOCK);
        l.open = true;
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t) i;
        ::epoll_ctl (ep, EPOLL_CTL_ADD, l.fd, &ev);
    }

    epoll_event sin {};
    sin.events = EPOLLIN;
    sin.data.u32 = 0xffffffffu;
    ::epoll_ctl (ep, EPOLL_CTL_ADD, 0, &sin);

    int connected = 0;
    for (auto& l : listeners)
        connected += l.open ? 1 : 0;

    std::printf ("connected %d\n", connected);
    std::fflush (stdout);

    std::vector<char> buffer (1 << 16);
    std::vector<epoll_event> events (256);
    std::string commands;

    for (;;)
    {
        const int n = ::epoll_wait (ep, events.data(), (int) events.size(), 200);

        for (int e = 0; e < n; ++e)
        {
            const uint32_t id = events[(size_t) e].data.u32;

            if (id == 0xffffffffu)
            {
                const ssize_t got = ::read (0, buffer.data(), buffer.size());
                if (got <= 0)
                    return 0;

                commands.append (buffer.data(), (size_t) got);
                size_t eol;

                while ((eol = commands.find ('\n')) != std::string::npos)
                {
                    const auto line = commands.substr (0, eol);
                    commands.erase (0, eol + 1);

                    if (line == "report")
                        report (listeners);
                    else if (line == "quit")
                        return 0;
                }

                continue;
            }

            auto& l = listeners[id];

            for (;;)
            {
                const ssize_t got = ::recv (l.fd, buffer.data(), buffer.size(), 0);

                if (got > 0)
                {
                    consume (l, buffer.data(), (size_t) got);
                    continue;
                }

                if (got == 0 || (errno != EAGAIN && errno != EINTR))
                {
                    ::epoll_ctl (ep, EPOLL_CTL_DEL, l.fd, nullptr);
                    ::close (l.fd);
                    l.open = false;
                }

                break;
            }
        }
    }
}
