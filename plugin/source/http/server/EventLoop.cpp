#include "http/server/EventLoop.h"
#include "net/SocketIo.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Waits are cut into slices, so that a stop request is seen within one slice.
constexpr int kPollSliceMs = 50;

// A process out of descriptors (EMFILE, ENFILE) leaves the peer in the listen
// backlog; retrying at once would only spin on the same error until a
// descriptor is given back.
constexpr int kAcceptPauseMs = 50;

// What one wake takes from one peer or from the backlog, so that a peer that
// sends without end, or a flood of connections, cannot keep the loop from
// everybody else: what is left is there at the next wake.
constexpr int kDrainsPerWake = 16;
constexpr int kAcceptsPerWake = 64;

bool isBefore (juce::uint32 a, juce::uint32 b) noexcept
{
    return (int) (a - b) < 0;
}
} // namespace

EventLoop::EventLoop()
    : epoll (::epoll_create1 (EPOLL_CLOEXEC)),
      wakeFd (::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (epoll >= 0 && wakeFd >= 0)
    {
        epoll_event e {};
        e.events = EPOLLIN;
        e.data.fd = wakeFd;
        ::epoll_ctl (epoll, EPOLL_CTL_ADD, wakeFd, &e);
    }
}

EventLoop::~EventLoop()
{
    closeReturned();

    if (wakeFd >= 0)
        ::close (wakeFd);

    if (epoll >= 0)
        ::close (epoll);
}

void EventLoop::wake() noexcept
{
    if (wakeFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
    }
}

void EventLoop::linger (std::unique_ptr<Connection> connection)
{
    {
        std::lock_guard<std::mutex> l (returnedLock);
        returned.push_back (std::move (connection));
    }

    wake();
}

void EventLoop::closeReturned()
{
    std::vector<std::unique_ptr<Connection>> closing;

    {
        std::lock_guard<std::mutex> l (returnedLock);
        closing.swap (returned);
    }
}

void EventLoop::refuseAtOnce (juce::StreamingSocket& socket, const juce::String& reply)
{
    // On the loop's thread, so nothing here may wait: the reply fits any send
    // buffer, and whatever the peer has sent already is read away, since
    // closing with unread input would reset the connection and lose the reply.
    const int handle = socket.getRawSocketHandle();
    ::send (handle, reply.toRawUTF8(), reply.getNumBytesAsUTF8(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown (handle, SHUT_WR);

    char sink[4096];

    while (::recv (handle, sink, sizeof (sink), MSG_DONTWAIT) > 0)
    {
    }

    socket.close();
}

//==============================================================================
void EventLoop::run (juce::StreamingSocket& listener, Owner& owner, const std::function<bool()>& shouldStop)
{
    const int listenerHandle = listener.getRawSocketHandle();

    if (epoll < 0 || wakeFd < 0 || listenerHandle < 0)
        return;

    // The loop only accepts when the backlog has a connection, and a peer that
    // gave up meanwhile must not leave it waiting in accept.
    ::fcntl (listenerHandle, F_SETFL, ::fcntl (listenerHandle, F_GETFL) | O_NONBLOCK);

    epoll_event e {};
    e.events = EPOLLIN;
    e.data.fd = listenerHandle;
    ::epoll_ctl (epoll, EPOLL_CTL_ADD, listenerHandle, &e);

    bool acceptPaused = false;
    juce::uint32 acceptResumes = 0;
    epoll_event events[64];

    while (! shouldStop())
    {
        int timeout = kPollSliceMs;

        if (anyDeadline)
            timeout = juce::jlimit (0, timeout, SocketIo::msUntil (nextDeadline) + 1);

        if (acceptPaused)
            timeout = juce::jlimit (0, timeout, SocketIo::msUntil (acceptResumes));

        const int n = ::epoll_wait (epoll, events, (int) std::size (events), timeout);

        for (int i = 0; i < n && ! shouldStop(); ++i)
        {
            const int handle = events[i].data.fd;

            if (handle == wakeFd)
            {
                uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read (wakeFd, &count, sizeof (count));
            }
            else if (handle == listenerHandle)
            {
                if (! acceptAll (listener, owner, shouldStop) && ! shouldStop())
                {
                    setListening (listenerHandle, false);
                    acceptPaused = true;
                    acceptResumes = juce::Time::getMillisecondCounter() + (juce::uint32) kAcceptPauseMs;
                }
            }
            else
            {
                serviceConnection (handle, owner);
            }
        }

        takeReturned();
        endDeadlines (owner);

        if (acceptPaused && SocketIo::msUntil (acceptResumes) <= 0)
        {
            setListening (listenerHandle, true);
            acceptPaused = false;
        }
    }

    ::epoll_ctl (epoll, EPOLL_CTL_DEL, listenerHandle, nullptr);

    for (auto& [handle, h] : held)
        ::epoll_ctl (epoll, EPOLL_CTL_DEL, handle, nullptr);

    held.clear();
    anyDeadline = false;
}

void EventLoop::setListening (int listenerHandle, bool listening)
{
    epoll_event e {};
    e.events = listening ? (uint32_t) EPOLLIN : 0u;
    e.data.fd = listenerHandle;
    ::epoll_ctl (epoll, EPOLL_CTL_MOD, listenerHandle, &e);
}

bool EventLoop::acceptAll (juce::StreamingSocket& listener, Owner& owner, const std::function<bool()>& shouldStop)
{
    owner.acceptsBegin();

    for (int i = 0; i < kAcceptsPerWake && ! shouldStop(); ++i)
    {
        std::unique_ptr<juce::StreamingSocket> socket (listener.waitForNextConnection());

        if (socket == nullptr)
        {
            // The backlog is empty, or its first peer gave up; anything else is
            // the process out of descriptors or memory.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR
                || errno == EPROTO;
        }

        if (auto connection = owner.admit (std::move (socket)))
        {
            const auto deadline = connection->request->getDeadline();
            watch (std::move (connection), deadline, Stage::reading);
        }
    }

    return true;
}

void EventLoop::holdBack (std::unique_ptr<Connection> connection, juce::uint32 until)
{
    watch (std::move (connection), until, Stage::heldBack);
}

void EventLoop::watch (std::unique_ptr<Connection> connection, juce::uint32 deadline, Stage stage)
{
    const int handle = connection->socket->getRawSocketHandle();

    // Held back, only a failed connection is of interest (reported always):
    // a peer that shut its side after its request may still wait for the
    // reply, and what else it sends waits in the kernel until it is served.
    epoll_event e {};
    e.events = stage == Stage::heldBack ? 0u : (uint32_t) EPOLLIN;
    e.data.fd = handle;

    if (::epoll_ctl (epoll, EPOLL_CTL_ADD, handle, &e) != 0)
        return; // the kernel will watch no more: the connection is closed here

    held[handle] = { std::move (connection), deadline, stage };

    if (! anyDeadline || isBefore (deadline, nextDeadline))
        nextDeadline = deadline;

    anyDeadline = true;
}

void EventLoop::serviceConnection (int handle, Owner& owner)
{
    const auto it = held.find (handle);

    if (it == held.end())
        return;

    if (it->second.stage == Stage::reading)
    {
        if (it->second.connection->request->readAvailable())
            handOver (handle, owner);

        return;
    }

    if (it->second.stage == Stage::heldBack)
    {
        // The connection failed while it waited: nobody is left to answer.
        ::epoll_ctl (epoll, EPOLL_CTL_DEL, handle, nullptr);
        held.erase (it);
        return;
    }

    char sink[4096];

    for (int i = 0; i < kDrainsPerWake; ++i)
    {
        const auto n = ::recv (handle, sink, sizeof (sink), MSG_DONTWAIT);

        if (n > 0 || (n < 0 && errno == EINTR))
            continue;

        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // drained for now

        // The peer hung up, or the connection failed.
        ::epoll_ctl (epoll, EPOLL_CTL_DEL, handle, nullptr);
        held.erase (it);
        return;
    }
}

void EventLoop::handOver (int handle, Owner& owner)
{
    const auto it = held.find (handle);
    auto connection = std::move (it->second.connection);
    ::epoll_ctl (epoll, EPOLL_CTL_DEL, handle, nullptr);
    held.erase (it);
    owner.dispatch (std::move (connection));
}

void EventLoop::takeReturned()
{
    std::vector<std::unique_ptr<Connection>> taking;

    {
        std::lock_guard<std::mutex> l (returnedLock);
        taking.swap (returned);
    }

    for (auto& connection : taking)
    {
        connection->request.reset();
        connection->lingerUntil = juce::Time::getMillisecondCounter() + (juce::uint32) lingerMs;
        const auto until = connection->lingerUntil;
        watch (std::move (connection), until, Stage::lingering);
    }
}

void EventLoop::endDeadlines (Owner& owner)
{
    if (! anyDeadline || SocketIo::msUntil (nextDeadline) > 0)
        return;

    std::vector<int> due;
    anyDeadline = false;

    for (const auto& [handle, h] : held)
    {
        if (SocketIo::msUntil (h.deadline) <= 0)
        {
            due.push_back (handle);
        }
        else if (! anyDeadline || isBefore (h.deadline, nextDeadline))
        {
            nextDeadline = h.deadline;
            anyDeadline = true;
        }
    }

    for (int handle : due)
    {
        auto& h = held[handle];

        if (h.stage == Stage::lingering)
        {
            ::epoll_ctl (epoll, EPOLL_CTL_DEL, handle, nullptr);
            held.erase (handle);
            continue;
        }

        // Routed with what was read (all of it, when it was held back).
        if (h.stage == Stage::reading)
            h.connection->request->giveUp();

        handOver (handle, owner);
    }
}
