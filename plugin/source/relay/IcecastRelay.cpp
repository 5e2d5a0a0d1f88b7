// The relay thread: its attempts, the back-off between them and the status.
// An attempt runs its stages in order (the host lookup, MountLogin, then
// RelaySender while on air) on the one libshout handle of the run, whose
// ownership only ever moves to a TLS helper left behind (TlsOpenHelper).
// Every stage is given the thread's stop check, so that each notices a stop
// within the shutdown bound.

#include "IcecastRelay.h"

#include "MountLogin.h"
#include "RelaySender.h"
#include "net/HostLookup.h"

#include <shout/shout.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace
{
uint32_t nowMs() noexcept
{
    return juce::Time::getMillisecondCounter();
}

struct ShoutDeleter
{
    void operator() (shout_t* s) const noexcept
    {
        shout_close (s);
        shout_free (s);
    }
};

using Shout = std::unique_ptr<shout_t, ShoutDeleter>;
} // namespace

/** A relay that has stopped being stable on air, or never got there. */
struct IcecastRelay::Attempt
{
    bool stable = false;
    bool loginRefused = false;
    bool tooSlow = false;
    bool handleAbandoned = false;   // a thread left behind owns the handle now
    juce::String reason;
};

//==============================================================================
const char* IcecastRelay::Status::stateName (State s) noexcept
{
    switch (s)
    {
        case State::off:          return "off";
        case State::configError:  return "config_error";
        case State::connecting:   return "connecting";
        case State::onAir:        return "on_air";
        case State::retrying:     return "retrying";
        case State::loginRefused: return "login_refused";
    }

    return "off";
}

juce::String IcecastRelay::Status::describe() const
{
    switch (state)
    {
        case State::off:          return "RELAY OFF";
        case State::configError:  return "RELAY CONFIG ERROR: " + reason.toUpperCase();
        case State::connecting:   return "RELAY CONNECTING " + target;
        case State::onAir:        return "RELAY ON AIR " + target;
        case State::retrying:     return "RELAY RETRYING (" + reason.toUpperCase() + ")";
        case State::loginRefused: return "RELAY LOGIN REFUSED";
    }

    return "RELAY OFF";
}

juce::String IcecastRelay::Status::toStatusFields() const
{
    auto quoted = [] (const juce::String& s) { return "\"" + s.replaceCharacter ('"', '\'') + "\""; };

    juce::String fields;
    fields << "relay_state=" << stateName (state)
           << " relay_attempts=" << attempts
           << " relay_in=" << framesIn
           << " relay_sent=" << framesSent
           << " relay_bytes=" << bytesSent
           << " relay_dropped=" << framesDropped;

    if (warning.isNotEmpty())
        fields << " relay_warning=" << quoted (warning);

    fields << " relay=" << quoted (describe());
    return fields;
}

//==============================================================================
IcecastRelay::IcecastRelay() : juce::Thread ("VORNA relay") {}

IcecastRelay::~IcecastRelay()
{
    stop();
}

void IcecastRelay::startFromDefaultFile (int rate, int numChannels, int kbps)
{
    start (RelayConfig::load (RelayConfig::defaultFile()), rate, numChannels, kbps);
}

void IcecastRelay::start (const RelayConfig& newConfig, int rate, int numChannels, int kbps)
{
    stop();

    config = newConfig;
    sampleRate = rate;
    channels = numChannels;
    bitrateKbps = kbps;
    attempts.store (0);

    {
        std::lock_guard<std::mutex> lock (statusLock);
        warning = config.getWarning();
        target = config.isEnabled() ? config.describeTarget() : juce::String();
        reason = config.hasError() ? config.getError() : juce::String();
        state = config.hasError() ? State::configError : config.isEnabled() ? State::connecting : State::off;
    }

    if (! config.isEnabled())
        return;

    queue.allocate (queueFrames);
    running.store (true);
    startThread();
}

void IcecastRelay::push (const uint8_t* bytes, size_t size) noexcept
{
    if (running.load (std::memory_order_relaxed))
        queue.pushFrames (bytes, size);
}

void IcecastRelay::stop()
{
    running.store (false);

    if (isThreadRunning())
    {
        signalThreadShouldExit();
        notify();
        queue.wake();

        // Every wait of the thread gives up within 50 ms of the request; a forced
        // kill would take the host down, so the thread is only ever waited for.
        waitForThreadToExit (-1);

        // A stopped engine sends nothing, whatever the last attempt said.
        publish (State::off, {});
    }
}

IcecastRelay::Status IcecastRelay::getStatus() const
{
    Status s;

    {
        std::lock_guard<std::mutex> lock (statusLock);
        s.state = state;
        s.target = target;
        s.reason = reason;
        s.warning = warning;
    }

    s.attempts = attempts.load();
    s.framesIn = queue.getFramesPushed();
    s.framesSent = framesSent.load();
    s.bytesSent = bytesSent.load();
    s.framesDropped = queue.getFramesDropped();
    return s;
}

void IcecastRelay::publish (State newState, const juce::String& newReason)
{
    std::lock_guard<std::mutex> lock (statusLock);
    state = newState;
    reason = newReason;
}

bool IcecastRelay::pause (int ms)
{
    const auto start = nowMs();

    while (! threadShouldExit())
    {
        const int left = ms - (int) (nowMs() - start);

        if (left <= 0)
            return true;

        wait (std::min (left, 50));
    }

    return false;
}

void IcecastRelay::run()
{
    static std::once_flag libraryReady;
    std::call_once (libraryReady, [] { shout_init(); });

    // One handle for every attempt of this run, closed after each. The
    // libshout of Debian 12 frees nothing in shout_free for a handle that has
    // no open connection, so a handle per attempt would leak one per retry.
    Shout shout (shout_new());
    int backoffMs = timing.firstBackoffMs;

    // Made before they are needed: a catch that must allocate could throw again.
    const juce::String outOfMemory ("out of memory"), outOfResources ("out of threads or descriptors");

    while (! threadShouldExit())
    {
        attempts.fetch_add (1);

        Attempt attempt;

        // An attempt allocates and may start a thread. An exception leaving
        // this thread would end the whole host process (std::terminate), with
        // the producer's unsaved session in it; a refused allocation or thread
        // is a failed attempt like any other, retried after the back-off.
        try
        {
            if (beforeAttempt != nullptr)
                beforeAttempt();

            if (shout == nullptr)
                shout.reset (shout_new());

            if (shout == nullptr)
                attempt.reason = outOfMemory;
            else
                runSession (attempt, *shout);
        }
        catch (const std::bad_alloc&)
        {
            attempt.reason = outOfMemory;
        }
        catch (...)
        {
            attempt.reason = outOfResources;
        }

        if (attempt.handleAbandoned)
            (void) shout.release();   // the helper that still holds it frees it

        if (threadShouldExit())
            break;

        if (attempt.stable)
            backoffMs = timing.firstBackoffMs;

        if (attempt.tooSlow)
            backoffMs = std::max (backoffMs, timing.slowUplinkBackoffMs);

        publish (attempt.loginRefused ? State::loginRefused : State::retrying, attempt.reason);

        if (! pause (backoffMs))
            break;

        backoffMs = std::min (backoffMs * 2, timing.maxBackoffMs);
    }
}

void IcecastRelay::runSession (Attempt& attempt, shout_t& handle)
{
    // Whatever ends the attempt ends its connection too; the handle is reused.
    const auto closeConnection = [] (shout_t* s) { shout_close (s); };
    std::unique_ptr<shout_t, decltype (closeConnection)> connection (&handle, closeConnection);
    const StopCheck shouldStop = [this] { return threadShouldExit(); };

    juce::String address = config.getHost();
    const bool numeric = HostLookup::isNumericAddress (address.toStdString());

    // libshout looks the name up itself, blocking, which no stop request could
    // interrupt; a lookup here can be given up on. TLS needs the name itself,
    // for the certificate, the server name and the Host header, and libshout
    // takes one host for all of them: there libshout's own lookup runs on a
    // thread that can be left behind (TlsOpenHelper).
    const bool lookupInLibrary = config.usesTls() && ! numeric;

    if (! numeric && ! lookupInLibrary)
    {
        const auto found = HostLookup::resolve (address.toStdString(), timing.connectTimeoutMs, shouldStop);

        switch (found.outcome)
        {
            case HostLookup::Outcome::found:       address = found.address; break;
            case HostLookup::Outcome::notFound:    attempt.reason = "host not found"; return;
            case HostLookup::Outcome::timedOut:    attempt.reason = "host lookup timed out"; return;
            case HostLookup::Outcome::cannotStart: attempt.reason = "cannot look up the host"; return;
        }
    }

    const MountLogin login (config, { sampleRate, channels, bitrateKbps }, timing.connectTimeoutMs);
    const auto connected = login.connect (handle, address, lookupInLibrary ? &tlsOpen : nullptr, shouldStop);

    if (! connected.connected)
    {
        attempt.loginRefused = connected.loginRefused;
        attempt.reason = connected.reason;

        if (connected.handleAbandoned)
        {
            attempt.handleAbandoned = true;
            (void) connection.release();
        }

        return;
    }

    // Frames queued while there was no connection are old: sending them would
    // leave the mount that far behind live for the rest of the session.
    queue.discardAll();
    publish (State::onAir, {});

    RelaySender sender (handle, queue, framesSent, bytesSent);
    const auto sent = sender.run (timing.stallTimeoutMs, timing.stableAfterMs, shouldStop);
    attempt.stable = sent.stable;
    attempt.tooSlow = sent.tooSlow;
    attempt.reason = sent.reason;
}

