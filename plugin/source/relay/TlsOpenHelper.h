#pragma once

#include "core/Cancellation.h"

#include <memory>

struct shout;

/** libshout's first shout_open for a TLS mount, on a thread of its own.

    TLS needs the host name itself (for the certificate, the server name and
    the Host header) and libshout takes one host for all of them, so it looks
    the name up inside shout_open, blocking in glibc's resolver for as long as a
    broken DNS keeps it there. The relay thread waits for the helper thread in
    steps; a stop or a time-out leaves it behind, and then the helper frees the
    handle itself once its call returns. At most one helper is ever left
    waiting: a resolver that does not answer one would not answer a second. */
class TlsOpenHelper
{
public:
    enum class Outcome
    {
        opened,           // shout_open returned; its result is in `result`
        earlierOneWaits,  // the helper left behind last time still waits for the resolver
        noThread,         // no thread (or no memory for its state) could be had
        abandoned         // a stop or the time-out came first: the helper owns the handle now
    };

    TlsOpenHelper() = default;
    ~TlsOpenHelper();

    /** Relay thread: runs shout_open (handle) on the helper and waits for it up
        to timeoutMs, asking shouldStop every pollMs. After `abandoned` the
        caller must neither close nor free the handle. */
    Outcome open (shout& handle, int timeoutMs, const StopCheck& shouldStop, int& result);

    static constexpr int pollMs = 20;

private:
    struct PendingOpen;

    // The open left behind by a stop or a time-out while it still waits for
    // the resolver: no second one is started until it has finished.
    std::shared_ptr<PendingOpen> abandonedOpen;

    TlsOpenHelper (const TlsOpenHelper&) = delete;
    TlsOpenHelper& operator= (const TlsOpenHelper&) = delete;
};
