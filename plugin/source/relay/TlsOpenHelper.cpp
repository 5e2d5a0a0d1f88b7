#include "TlsOpenHelper.h"

#include <shout/shout.h>

#include <dlfcn.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

namespace
{
/** Once a thread runs this binary's code beyond a stop, the host must not
    unload the binary under it: it stays mapped until the process ends. */
void keepThisBinaryLoaded() noexcept
{
    Dl_info info {};

    if (::dladdr (reinterpret_cast<const void*> (&keepThisBinaryLoaded), &info) != 0 && info.dli_fname != nullptr)
        ::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
} // namespace

/** What the helper thread and the relay thread share. Whichever side comes
    last, the helper (after its call) or the relay thread (while it waits),
    decides what becomes of the handle. */
struct TlsOpenHelper::PendingOpen
{
    std::mutex lock;
    shout_t* handle = nullptr;
    bool finished = false;
    bool abandoned = false;
    int result = SHOUTERR_BUSY;
};

TlsOpenHelper::~TlsOpenHelper() = default;

TlsOpenHelper::Outcome TlsOpenHelper::open (shout_t& handle, int timeoutMs, const StopCheck& shouldStop, int& result)
{
    if (abandonedOpen != nullptr)
    {
        std::lock_guard<std::mutex> lock (abandonedOpen->lock);

        // One thread at most waits in a resolver that does not answer; more
        // would only pile up, one a retry.
        if (! abandonedOpen->finished)
            return Outcome::earlierOneWaits;
    }

    abandonedOpen.reset();

    std::shared_ptr<PendingOpen> pending;
    std::thread helper;

    try
    {
        pending = std::make_shared<PendingOpen>();
        pending->handle = &handle;

        helper = std::thread ([pending]
        {
            const int r = shout_open (pending->handle);

            std::lock_guard<std::mutex> lock (pending->lock);
            pending->finished = true;
            pending->result = r;

            if (pending->abandoned)
            {
                shout_close (pending->handle);
                shout_free (pending->handle);
                pending->handle = nullptr;
            }
        });
    }
    catch (const std::exception&)
    {
        // A failed attempt like any other, retried after the back-off.
        return Outcome::noThread;
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    bool abandoned = false;

    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock (pending->lock);

            if (pending->finished)
                break;

            if ((shouldStop && shouldStop()) || std::chrono::steady_clock::now() >= end)
            {
                pending->abandoned = true;
                abandoned = true;
                abandonedOpen = pending;
                break;
            }
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
    }

    if (! abandoned)
    {
        // Finished: joined at once, so no thread runs this binary's code
        // after the relay stops.
        helper.join();
        result = pending->result;
        return Outcome::opened;
    }

    // The helper still has this binary's code to run when its call returns.
    keepThisBinaryLoaded();
    helper.detach();
    return Outcome::abandoned;
}
