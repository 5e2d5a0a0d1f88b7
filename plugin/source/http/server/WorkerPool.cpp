/*
 * Runs connections on a fixed set of threads fed by one queue. offer() queues a connection and
 * wakes a worker, whose loop serves it with the mutex released. stop() raises a flag under that
 * mutex, joins the threads and discards what was still queued.
 */
#include "http/server/WorkerPool.h"

#include <pthread.h>

WorkerPool::WorkerPool (const char* name, int workers, int waitingAtMost, Serve s)
    : threadName (name), workerCount (workers), maxWaiting (waitingAtMost), serve (std::move (s))
{
}

WorkerPool::~WorkerPool()
{
    stop();
}

int WorkerPool::start()
{
    stop();

    {
        std::lock_guard<std::mutex> l (lock);
        stopping = false;
    }

    for (int i = 0; i < workerCount; ++i)
    {
        try
        {
            threads.emplace_back ([this] { work(); });
        }
        catch (const std::system_error&)
        {
            break; // the process is out of threads: serve with the ones made
        }
    }

    std::lock_guard<std::mutex> l (lock);
    // Until this is set, offer() answers noWorker, even though threads may already be waiting.
    made = (int) threads.size();
    return made;
}

void WorkerPool::stop()
{
    std::deque<std::unique_ptr<Connection>> dropped;

    {
        std::lock_guard<std::mutex> l (lock);
        stopping = true;
        made = 0;
        dropped.swap (waiting);
    }

    wake.notify_all();

    for (auto& t : threads)
        t.join();

    threads.clear();
    dropped.clear(); // closed, and given back, outside the lock
}

WorkerPool::Offer WorkerPool::offer (std::unique_ptr<Connection>& connection)
{
    {
        std::lock_guard<std::mutex> l (lock);

        if (made == 0 || stopping)
            return Offer::noWorker;

        // Counts the workers asked for, even if fewer were made: with 8 and 128 waiting places,
        // the 137th connection is refused.
        if (busy + (int) waiting.size() >= workerCount + maxWaiting)
            return Offer::full;

        waiting.push_back (std::move (connection));
    }

    wake.notify_one();
    return Offer::taken;
}

void WorkerPool::work()
{
    pthread_setname_np (pthread_self(), threadName);
    std::unique_lock<std::mutex> l (lock);

    for (;;)
    {
        wake.wait (l, [this] { return stopping || ! waiting.empty(); });

        if (stopping)
            return;

        auto connection = std::move (waiting.front());
        waiting.pop_front();
        // Raised under the same lock as the pop, so offer() never sees the connection missing from
        // both counts.
        ++busy;
        l.unlock();

        serve (std::move (connection));

        l.lock();
        --busy;
    }
}
