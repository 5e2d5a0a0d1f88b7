/*
 * Keeps the sockets of the connected listeners and writes each batch of audio to all of them in
 * turn. One lock covers joining, sending and closing, so a listener joins between batches, and the
 * bounded writes keep a slow one from holding up the others for long. The count is stored
 * separately after each change.
 */
#include "Mp3Listeners.h"
#include "SocketIo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace
{
void setOption (int handle, int level, int name, int value) noexcept
{
    ::setsockopt (handle, level, name, &value, sizeof (value));
}
} // namespace

Mp3Listeners::~Mp3Listeners()
{
    closeAll();
}

void Mp3Listeners::add (std::unique_ptr<juce::StreamingSocket> socket)
{
    const int handle = socket->getRawSocketHandle();
    setOption (handle, SOL_SOCKET, SO_SNDBUF, sendBufferBytes);
    setOption (handle, IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs);
    // Keep-alive finds a vanished phone also while no audio flows.
    setOption (handle, SOL_SOCKET, SO_KEEPALIVE, 1);
    // By these settings alone a silent peer is given up after about 5 + 3 * 2 = 11 seconds.
    setOption (handle, IPPROTO_TCP, TCP_KEEPIDLE, 5);
    setOption (handle, IPPROTO_TCP, TCP_KEEPINTVL, 2);
    setOption (handle, IPPROTO_TCP, TCP_KEEPCNT, 3);

    std::lock_guard<std::mutex> l (lock);
    listeners.push_back ({ std::move (socket), 0 });
    listenerCount.store ((int) listeners.size());
}

void Mp3Listeners::send (const std::vector<uint8_t>& batch)
{
    std::lock_guard<std::mutex> l (lock);

    if (listeners.empty())
        return;

    const auto size = (int) batch.size();

    for (auto it = listeners.begin(); it != listeners.end();)
    {
        auto& socket = it->socket;

        if (socket == nullptr)
        {
            it = listeners.erase (it);
            continue;
        }

        // Erasing already moves the iterator to the next listener, so no path may advance it after
        // a drop.
        auto drop = [&]
        {
            socket->close();
            it = listeners.erase (it);
        };

        if (! socket->isConnected())
        {
            drop();
            continue;
        }

        const int ready = socket->waitUntilReady (false, 0);

        // A listener that takes nothing in time misses this batch, exactly as
        // one that was not writable at all.
        const int written = ready > 0 ? SocketIo::writeWithin (*socket, batch.data(), size, writeBudgetMs) : ready;

        if (written < 0)
        {
            drop();
        }
        else if (written == 0)
        {
            // Full writes reset the count, so only misses in a row add up.
            if (++it->stallCount >= maxStallCount)
                drop();
            else
                ++it;
        }
        else if (written < size)
        {
            // The next batch would follow a frame cut in the middle, so a partly served listener
            // cannot stay.
            drop();
        }
        else
        {
            it->stallCount = 0;
            ++it;
        }
    }

    listenerCount.store ((int) listeners.size());
}

void Mp3Listeners::closeAll()
{
    std::lock_guard<std::mutex> l (lock);

    for (auto& c : listeners)
        if (c.socket != nullptr)
            c.socket->close();

    listeners.clear();
    listenerCount.store (0);
}
