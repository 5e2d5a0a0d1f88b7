#pragma once

#include "http/server/Connection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** A fixed number of threads that serve complete requests, one at a time
    each, and a bounded queue of the requests waiting for one.

    Requests are read elsewhere (the event loop): a worker is only needed for
    the route's own work, which is short, except for a WebRTC offer, which
    waits up to a few seconds for its answer. A request that finds the queue
    full is given back to the caller to refuse, so that a crowd can only make
    the server say it is busy, never make it hold more. */
class WorkerPool
{
public:
    using Serve = std::function<void (std::unique_ptr<Connection>)>;

    /** threadName: up to 15 characters (the system keeps no more). */
    WorkerPool (const char* threadName, int workers, int maxWaiting, Serve serve);
    ~WorkerPool();

    /** Makes the workers. A process out of threads gets fewer, or none: the
        count made is returned, and offers are refused while it is none. */
    int start();

    /** Waits for the requests being served (each gives up within a poll slice
        of the server's stop), drops the waiting ones and ends the workers. */
    void stop();

    enum class Offer
    {
        taken,   // a worker serves it, now or soon
        full,    // the workers are busy and the queue is full
        noWorker // no worker could be made
    };

    /** Hands a complete request over; unless it is taken, connection is left
        to the caller. */
    Offer offer (std::unique_ptr<Connection>& connection);

private:
    void work();

    const char* const threadName;
    const int workerCount;
    const int maxWaiting;
    const Serve serve;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Connection>> waiting; // under lock
    int busy = 0;                                     // under lock
    int made = 0;                                     // under lock: the workers running
    bool stopping = false;                            // under lock
    std::vector<std::thread> threads;                 // start() and stop() alone

    JUCE_DECLARE_NON_COPYABLE (WorkerPool)
};
