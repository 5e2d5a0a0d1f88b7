#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/** Keeps a fresh engine's offers in progress for as long as a test needs.

    Before it answers its first offer, the engine looks up the elements a peer
    is built from in GStreamer's registry, and every offer waits for that
    check, asking its stop check all the while. This holds the registry's lock
    on a thread of its own, so the check, and with it every offer, waits until
    release(). A test that never gets there is let go after guardMs, so a
    server that ignores its stop request fails the test instead of hanging it. */
class ElementCheckStall
{
public:
    explicit ElementCheckStall (int guardMs)
    {
        // Loading the registry takes that lock itself: done here, first.
        gst_init (nullptr, nullptr);

        holder = std::thread ([this, guardMs]
        {
            auto* registry = gst_registry_get();
            GST_OBJECT_LOCK (registry);

            {
                std::unique_lock<std::mutex> l (m);
                locked = true;
                cv.notify_all();
                cv.wait_for (l, std::chrono::milliseconds (guardMs), [this] { return released; });
            }

            GST_OBJECT_UNLOCK (registry);
        });

        std::unique_lock<std::mutex> l (m);
        cv.wait (l, [this] { return locked; });
    }

    ~ElementCheckStall()
    {
        release();
        holder.join();
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> l (m);
            released = true;
        }

        cv.notify_all();
    }

    ElementCheckStall (const ElementCheckStall&) = delete;
    ElementCheckStall& operator= (const ElementCheckStall&) = delete;

private:
    std::mutex m;
    std::condition_variable cv;
    bool locked = false, released = false;
    std::thread holder;
};
