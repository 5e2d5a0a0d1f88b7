#include "fanout/Listeners.h"
#include "net/SocketIo.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{
void setOption (int handle, int level, int name, int value) noexcept
{
    ::setsockopt (handle, level, name, &value, sizeof (value));
}

/** What one poll result says of a listener: 1 writable, 0 not now, -1 failed. */
int readinessOf (short events) noexcept
{
    if ((events & (POLLERR | POLLNVAL)) != 0)
        return -1;

    if ((events & POLLOUT) != 0)
        return 1;

    return (events & POLLHUP) != 0 ? -1 : 0;
}
} // namespace

Listeners::~Listeners()
{
    closeAll();
}

bool Listeners::add (std::unique_ptr<juce::StreamingSocket> socket, AccessGeneration checkedAt)
{
    const int handle = socket->getRawSocketHandle();
    setOption (handle, SOL_SOCKET, SO_SNDBUF, sendBufferBytes);
    setOption (handle, IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs);
    // A batch of two frames is more than one segment on a LAN; Nagle would hold
    // its short tail until the first part is acknowledged, which a phone's
    // delayed acknowledgement can put off for tens of milliseconds.
    setOption (handle, IPPROTO_TCP, TCP_NODELAY, 1);
    // Keep-alive finds a vanished phone also while no audio flows.
    setOption (handle, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption (handle, IPPROTO_TCP, TCP_KEEPIDLE, 5);
    setOption (handle, IPPROTO_TCP, TCP_KEEPINTVL, 2);
    setOption (handle, IPPROTO_TCP, TCP_KEEPCNT, 3);

    std::lock_guard<std::mutex> l (lock);

    // Checked under a key or mode that a drop has revoked since.
    if (checkedAt < firstAdmitted)
    {
        socket->close();
        return false;
    }

    // Under the lock: no batch can come between the recent frames and the
    // live ones.
    if (recent.size() > 0)
    {
        const auto size = (int) recent.size();

        if (SocketIo::writeWithin (*socket, recent.data(), size, writeBudgetMs) != size)
        {
            socket->close();
            return false;
        }
    }

    listeners.push_back ({ std::move (socket), 0 });
    readiness.reserve (listeners.size());
    listenerCount.store ((int) listeners.size());
    return true;
}

void Listeners::setStreamHeader (std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> l (lock);
    header = std::move (bytes);
    recent.clear();
}

void Listeners::keepRecentFrames (size_t maxBytes, int maxSamples)
{
    std::lock_guard<std::mutex> l (lock);
    recent.reserve (maxBytes, maxSamples);
}

void Listeners::send (const std::vector<uint8_t>& batch, int samples)
{
    std::lock_guard<std::mutex> l (lock);

    // With nobody left the encoder starts over for the next listener, and
    // frames from before would not run on into its frames.
    if (listeners.empty())
    {
        recent.clear();
        return;
    }

    const auto size = (int) batch.size();
    const auto n = listeners.size();

    // One readiness query for every listener, with no wait: a system call per
    // listener per batch was a good part of what a big audience cost. The
    // array only grows when the audience does (in add), so a pass allocates
    // nothing.
    readiness.resize (n);

    for (size_t i = 0; i < n; ++i)
    {
        const auto& socket = listeners[i].socket;
        const int handle = socket != nullptr && socket->isConnected() ? socket->getRawSocketHandle() : -1;
        readiness[i] = { handle, POLLOUT, 0 };
    }

    while (::poll (readiness.data(), (nfds_t) n, 0) < 0 && errno == EINTR)
    {
    }

    size_t kept = 0;

    for (size_t i = 0; i < n; ++i)
    {
        auto& listener = listeners[i];
        auto& socket = listener.socket;
        bool keep = false;

        if (socket != nullptr && socket->isConnected())
        {
            const int ready = readinessOf (readiness[i].revents);

            // A listener that takes nothing in time misses this batch, exactly as
            // one that was not writable at all.
            const int written = ready > 0 ? SocketIo::writeWithin (*socket, batch.data(), size, writeBudgetMs) : ready;

            if (written == 0)
            {
                keep = ++listener.stallCount < maxStallCount;
            }
            else if (written == size)
            {
                listener.stallCount = 0;
                keep = true;
            }
        }

        // Failed, gone, stalled too long, or took only part of the batch (the
        // rest would never follow).
        if (! keep && socket != nullptr)
            socket->close();

        // Erasing keeps the order of those that stay.
        if (keep && kept != i)
            listeners[kept] = std::move (listener);

        if (keep)
            ++kept;
    }

    listeners.erase (listeners.begin() + (std::ptrdiff_t) kept, listeners.end());
    listenerCount.store ((int) listeners.size());

    if (listeners.empty())
        recent.clear();
    else
        recent.add (batch.data(), batch.size(), samples);
}

void Listeners::closeAll (AccessGeneration admitFrom)
{
    std::lock_guard<std::mutex> l (lock);
    firstAdmitted = std::max (firstAdmitted, admitFrom);

    for (auto& c : listeners)
        if (c.socket != nullptr)
            c.socket->close();

    listeners.clear();
    listenerCount.store (0);
    recent.clear();
}

int Listeners::countFrom (const juce::String& address)
{
    std::lock_guard<std::mutex> l (lock);
    return (int) std::count_if (listeners.begin(), listeners.end(),
                                [&] (const Listener& x) { return x.socket->getHostName() == address; });
}
