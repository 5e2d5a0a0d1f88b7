/*
 * Deadline-bounded socket output built on non-blocking sends: writeWithin sends until the socket
 * is full, then polls through waitFor for the time msUntil says is left, and tries again.
 */
#include "http/server/SocketIo.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

int SocketIo::msUntil (juce::uint32 deadline) noexcept
{
    // The unsigned difference read as signed survives the counter's wrap: deadline 5 at count
    // 4294967290 gives 11, and a passed deadline comes out negative.
    return (int) (deadline - juce::Time::getMillisecondCounter());
}

int SocketIo::waitFor (int handle, short events, int timeoutMs) noexcept
{
    if (handle < 0)
        return -1;

    pollfd p { handle, events, 0 };
    const int r = ::poll (&p, 1, std::max (0, timeoutMs));

    if (r < 0)
        return errno == EINTR ? 0 : -1;

    if (r == 0)
        return 0;

    // Readiness is tested before the error flags, so bytes that arrived ahead of a hang-up can
    // still be read.
    if ((p.revents & events) != 0)
        return 1;

    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? -1 : 0;
}

int SocketIo::writeWithin (juce::StreamingSocket& socket, const void* data, int size, int timeoutMs)
{
    const int handle = socket.getRawSocketHandle();

    if (handle < 0 || ! socket.isConnected())
        return -1;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) std::max (0, timeoutMs);
    auto* p = static_cast<const char*> (data);
    int written = 0;

    while (written < size)
    {
        const auto n = ::send (handle, p + written, (size_t) (size - written), MSG_DONTWAIT | MSG_NOSIGNAL);

        if (n > 0)
        {
            written += (int) n;
            continue;
        }

        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return -1;

        const int left = msUntil (deadline);

        if (left <= 0)
            break;

        if (waitFor (handle, POLLOUT, left) < 0)
            return -1;
    }

    return written;
}
