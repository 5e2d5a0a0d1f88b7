#pragma once

#include "http/server/Connection.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

/** The server's one thread for every connection nobody works on: it accepts,
    reads each pending request as its bytes come (none of them holds a thread
    while it waits), and, once a reply is written, drains what the peer still
    sends until it hangs up or the linger ends. Built on epoll over the
    listening socket and the connections, which it only ever reads without
    waiting.

    What it does with them is its owner's: whether a new connection is kept
    (with the request to read on it) or refused, and where a complete request
    goes (a worker). */
class EventLoop
{
public:
    struct Owner
    {
        virtual ~Owner() = default;

        /** Before the connections that one wake finds in the backlog are
            accepted: whatever is counted once for all of them. */
        virtual void acceptsBegin() {}

        /** A connection just accepted: the connection to keep, with its
            request to read; or null, once refused (see refuseAtOnce). */
        virtual std::unique_ptr<Connection> admit (std::unique_ptr<juce::StreamingSocket> socket) = 0;

        /** A request read to its end, or to a bound, or to its deadline. */
        virtual void dispatch (std::unique_ptr<Connection> connection) = 0;
    };

    // After a reply the peer may still be sending (a body nobody reads).
    // Closing with unread input makes the kernel send a reset, which can
    // destroy the reply in flight; so the write side is shut first and the
    // input drained for a while.
    static constexpr int lingerMs = 1000;

    EventLoop();
    ~EventLoop();

    /** Serves the listening socket until shouldStop says so (asked at least
        every poll slice, and at every wake()). Every connection it holds is
        closed before it returns. */
    void run (juce::StreamingSocket& listener, Owner& owner, const std::function<bool()>& shouldStop);

    /** Makes run() look at shouldStop now. Any thread. */
    void wake() noexcept;

    /** A connection whose reply is written, its write side shut: the loop
        drains and closes it. Any thread; after run() ended it waits for
        closeReturned(). */
    void linger (std::unique_ptr<Connection> connection);

    /** Closes what was handed to linger() after run() ended. */
    void closeReturned();

    /** A connection whose request is read, held back without a thread until
        the millisecond counter reaches until, then dispatched again (or
        closed, if the connection fails first). Nothing more is read from it
        meanwhile. On the loop's thread only: from the owner's dispatch(). */
    void holdBack (std::unique_ptr<Connection> connection, juce::uint32 until);

    /** Sends a reply that fits any send buffer, without waiting, and closes. */
    static void refuseAtOnce (juce::StreamingSocket& socket, const juce::String& reply);

private:
    /** Accepts what the backlog holds (up to a bound); false when accepting
        failed for want of descriptors or memory. */
    bool acceptAll (juce::StreamingSocket& listener, Owner& owner, const std::function<bool()>& shouldStop);
    enum class Stage
    {
        reading,   // its request is being read
        heldBack,  // read, and waiting for its time to be dispatched
        lingering  // replied to, drained until the peer hangs up
    };

    void watch (std::unique_ptr<Connection> connection, juce::uint32 deadline, Stage stage);
    void serviceConnection (int handle, Owner& owner);
    void takeReturned();
    void endDeadlines (Owner& owner);
    void handOver (int handle, Owner& owner);
    void setListening (int listenerHandle, bool listening);

    struct Held
    {
        std::unique_ptr<Connection> connection;
        juce::uint32 deadline = 0;
        Stage stage = Stage::reading;
    };

    int epoll = -1;
    int wakeFd = -1;
    std::map<int, Held> held; // the loop's alone, by socket handle
    juce::uint32 nextDeadline = 0;
    bool anyDeadline = false;

    std::mutex returnedLock;
    std::vector<std::unique_ptr<Connection>> returned; // under returnedLock

    JUCE_DECLARE_NON_COPYABLE (EventLoop)
};
