#pragma once

// What the test process holds, read from /proc, and a wait for a condition:
// tests take the threads and descriptors before and after some work and wait
// for them to come back, to find anything the work left behind.

#include <juce_core/juce_core.h>

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace process_probe
{
/** The threads at work. GLib keeps finished pool threads, GStreamer's streaming
    threads among them, for reuse for a while; those are stopped first.
    GStreamer's one system clock starts a thread of its own at the first timed
    wait anywhere in the process and keeps it for the process's life: when
    that happens is up to GStreamer, so that thread is not counted. */
inline int countThreads()
{
    g_thread_pool_stop_unused_threads();

    // The pool threads just stopped end while the task folder is read, and a
    // listing that races an ending thread can skip a live one; a listing is
    // only taken when the kernel's own count of the threads agrees with it.
    const auto kernelCount = []
    {
        const auto status = juce::File ("/proc/self/status").loadFileAsString();
        const auto at = status.indexOf ("\nThreads:");
        return at < 0 ? -1 : status.substring (at + 9).trim().getIntValue();
    };

    int count = 0;

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto tasks = juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false);
        count = 0;

        for (auto& d : tasks)
            if (d.getChildFile ("comm").loadFileAsString().trim() != "GstSystemClock")
                ++count;

        if (tasks.size() == kernelCount())
            break;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return count;
}

/** The threads at work whose name passes the test; GLib's finished pool
    threads wait under their last name, so they are stopped first. */
inline int countThreadsNamed (const std::function<bool (const juce::String&)>& named)
{
    g_thread_pool_stop_unused_threads();
    int count = 0;

    for (auto& d : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        count += named (d.getChildFile ("comm").loadFileAsString().trim()) ? 1 : 0;

    return count;
}

/** The threads' names, for a failure's message. */
inline std::string threadNames()
{
    std::string names;

    for (auto& d : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        names += " " + d.getChildFile ("comm").loadFileAsString().trim().toStdString();

    return names;
}

inline int countOpenFiles()
{
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
}

/** Whether condition holds within timeoutMs, asked every 20 ms. */
inline bool eventually (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (std::chrono::steady_clock::now() < end)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    return condition();
}
} // namespace process_probe
