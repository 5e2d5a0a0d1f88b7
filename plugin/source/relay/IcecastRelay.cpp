// The relay thread's whole life in one place: lookup, TLS connect helper,
// login, sending, the stall and slow-uplink rules and the back-off. Each
// stage must notice a stop within the shutdown bound, and they share the one
// libshout handle whose ownership moves between them; kept together so that
// the bound can be checked by reading one file.

#include "IcecastRelay.h"

#include <shout/shout.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace
{
uint32_t nowMs() noexcept
{
    return juce::Time::getMillisecondCounter();
}

bool elapsed (uint32_t since, int ms) noexcept
{
    return (uint32_t) (nowMs() - since) >= (uint32_t) ms;
}

bool isNumericAddress (const juce::String& host)
{
    in6_addr a6 {};
    in_addr a4 {};
    return ::inet_pton (AF_INET, host.toRawUTF8(), &a4) == 1 || ::inet_pton (AF_INET6, host.toRawUTF8(), &a6) == 1;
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

juce::String describeShoutError (int code)
{
    switch (code)
    {
        case SHOUTERR_NOCONNECT:   return "cannot connect";
        case SHOUTERR_SOCKET:      return "connection lost";
        case SHOUTERR_NOTLS:       return "server has no TLS";
        case SHOUTERR_TLSBADCERT:  return "bad TLS certificate";
        case SHOUTERR_UNSUPPORTED: return "TLS not available";
        case SHOUTERR_MALLOC:      return "out of memory";
        default:                   return "error " + juce::String (code);
    }
}

/** Once a thread runs this binary's code beyond a stop, the host must not
    unload the binary under it: it stays mapped until the process ends. */
void keepThisBinaryLoaded() noexcept
{
    Dl_info info {};

    if (::dladdr (reinterpret_cast<const void*> (&keepThisBinaryLoaded), &info) != 0 && info.dli_fname != nullptr)
        ::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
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

/** A first shout_open on a thread of its own. libshout looks the host name up
    inside it, blocking in glibc's resolver for as long as a broken DNS keeps it
    there; the relay thread waits for it in steps, and a stop leaves it behind.
    Whichever side comes last, the helper (after its call) or the relay thread
    (while it waits), decides what becomes of the handle. */
struct IcecastRelay::PendingOpen
{
    std::mutex lock;
    shout_t* handle = nullptr;
    bool finished = false;
    bool abandoned = false;
    int result = SHOUTERR_BUSY;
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

    juce::String address = config.getHost();

    // libshout looks the name up itself, blocking, which no stop request could
    // interrupt; a lookup here can be given up on. TLS needs the name itself,
    // for the certificate, the server name and the Host header, and libshout
    // takes one host for all of them: there libshout's own lookup runs on a
    // thread that can be left behind (openInBackground).
    const bool lookupInLibrary = config.usesTls() && ! isNumericAddress (address);

    if (! isNumericAddress (address) && ! lookupInLibrary)
    {
        auto request = std::make_unique<gaicb>();
        auto hints = std::make_unique<addrinfo>();
        auto name = std::make_unique<std::string> (address.toStdString());
        hints->ai_family = AF_UNSPEC;
        hints->ai_socktype = SOCK_STREAM;
        request->ar_name = name->c_str();
        request->ar_request = hints.get();
        gaicb* list[] = { request.get() };

        if (::getaddrinfo_a (GAI_NOWAIT, list, 1, nullptr) != 0)
        {
            attempt.reason = "cannot look up the host";
            return;
        }

        const auto started = nowMs();
        int result = EAI_INPROGRESS;

        while ((result = ::gai_error (request.get())) == EAI_INPROGRESS)
        {
            if (threadShouldExit() || elapsed (started, timing.connectTimeoutMs))
            {
                // The resolver's own thread still writes into the request until
                // it gives up, so what it uses is left to it rather than freed.
                if (::gai_cancel (request.get()) != EAI_CANCELED && ::gai_error (request.get()) == EAI_INPROGRESS)
                {
                    request.release();
                    hints.release();
                    name.release();
                }

                attempt.reason = "host lookup timed out";
                return;
            }

            wait (20);
        }

        if (result != 0 || request->ar_result == nullptr)
        {
            attempt.reason = "host not found";
            return;
        }

        char text[INET6_ADDRSTRLEN] = {};
        const auto* ai = request->ar_result;

        if (ai->ai_family == AF_INET)
            ::inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in*> (ai->ai_addr)->sin_addr, text, sizeof text);
        else if (ai->ai_family == AF_INET6)
            ::inet_ntop (AF_INET6, &reinterpret_cast<const sockaddr_in6*> (ai->ai_addr)->sin6_addr, text, sizeof text);

        ::freeaddrinfo (request->ar_result);

        if (text[0] != 0)
            address = text;
    }

    auto* s = &handle;
    const juce::String agent ("VORNA/" JucePlugin_VersionString);

    bool ok = shout_set_host (s, address.toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_port (s, (unsigned short) config.getPort()) == SHOUTERR_SUCCESS
           && shout_set_mount (s, config.getMount().toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_user (s, config.getUser().toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_password (s, config.getPassword().toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_protocol (s, SHOUT_PROTOCOL_HTTP) == SHOUTERR_SUCCESS
           && shout_set_content_format (s, SHOUT_FORMAT_MP3, SHOUT_USAGE_AUDIO, nullptr) == SHOUTERR_SUCCESS
           && shout_set_public (s, 0) == SHOUTERR_SUCCESS
           && shout_set_agent (s, agent.toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_meta (s, SHOUT_META_NAME, "VORNA") == SHOUTERR_SUCCESS
           && shout_set_audio_info (s, SHOUT_AI_BITRATE, juce::String (bitrateKbps).toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_audio_info (s, SHOUT_AI_SAMPLERATE, juce::String (sampleRate).toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_audio_info (s, SHOUT_AI_CHANNELS, juce::String (channels).toRawUTF8()) == SHOUTERR_SUCCESS
           && shout_set_nonblocking (s, 1) == SHOUTERR_SUCCESS;

    if (! ok)
    {
        attempt.reason = "cannot set up the connection";
        return;
    }

    if (const int tls = shout_set_tls (s, config.usesTls() ? SHOUT_TLS_RFC2818 : SHOUT_TLS_DISABLED);
        tls != SHOUTERR_SUCCESS)
    {
        attempt.reason = describeShoutError (tls);
        return;
    }

    const auto connectStarted = nowMs();
    int r = SHOUTERR_BUSY;

    if (! lookupInLibrary)
        r = shout_open (s);
    else if (! openInBackground (attempt, handle, r))
    {
        if (attempt.handleAbandoned)
            (void) connection.release();

        return;
    }

    while (r == SHOUTERR_BUSY || r == SHOUTERR_RETRY)
    {
        if (threadShouldExit())
            return;

        if (elapsed (connectStarted, timing.connectTimeoutMs))
        {
            attempt.reason = "no answer from the server";
            return;
        }

        wait (10);
        r = shout_get_connected (s);
    }

    if (r == SHOUTERR_NOLOGIN)
    {
        // Icecast answers a wrong password and a mount that already has a
        // source alike; libshout reports both as a refused login.
        attempt.loginRefused = true;
        attempt.reason = "wrong user or password, or the mount is in use";
        return;
    }

    if (r != SHOUTERR_CONNECTED && r != SHOUTERR_SUCCESS)
    {
        // Without blocking, a refused or unreachable server shows as a socket
        // error of the connection that never was.
        attempt.reason = describeShoutError (r == SHOUTERR_SOCKET ? SHOUTERR_NOCONNECT : r);
        return;
    }

    // Frames queued while there was no connection are old: sending them would
    // leave the mount that far behind live for the rest of the session.
    queue.discardAll();
    publish (State::onAir, {});

    const auto onAirSince = nowMs();
    auto lastEmptyMs = nowMs();

    // When the socket last took bytes. A server that stopped reading takes
    // nothing once the kernel's buffers are full; an uplink slower than the
    // stream keeps taking bytes, only fewer than the stream makes.
    auto lastProgressMs = nowMs();
    std::vector<uint8_t> batch ((size_t) RelayQueue::maxFrameBytes * 8);
    const int batchFrames = 8;

    while (! threadShouldExit())
    {
        if (! attempt.stable && elapsed (onAirSince, timing.stableAfterMs))
            attempt.stable = true;

        if (const auto before = shout_queuelen (s); before > 0)
        {
            // libshout keeps what the socket did not take and sends it first on
            // the next call; a call without data just flushes.
            r = shout_send (s, nullptr, 0);

            if (r != SHOUTERR_SUCCESS && r != SHOUTERR_BUSY)
            {
                attempt.reason = "connection lost";
                return;
            }

            if (shout_queuelen (s) < before)
                lastProgressMs = nowMs();
        }

        const auto held = shout_queuelen (s);

        if (held <= 0)
        {
            lastEmptyMs = nowMs();
            lastProgressMs = lastEmptyMs;
        }
        else if (elapsed (lastEmptyMs, timing.stallTimeoutMs))
        {
            if (elapsed (lastProgressMs, timing.stallTimeoutMs / 2))
            {
                attempt.reason = "server stalled";
            }
            else
            {
                // Reconnecting at once would cut the mount's listeners again
                // and again for nothing: the link will not be faster.
                attempt.reason = "uplink too slow";
                attempt.tooSlow = true;
                attempt.stable = false;
            }

            return;
        }

        if (held >= maxLibraryQueueBytes)
        {
            // The server is not taking what it got: the frames wait in the
            // relay's queue, which drops its oldest when full.
            wait (10);
            continue;
        }

        size_t filled = 0;
        int frames = 0;

        while (frames < batchFrames)
        {
            const int n = queue.popFrame (batch.data() + filled);

            if (n <= 0)
                break;

            filled += (size_t) n;
            ++frames;
        }

        if (frames == 0)
        {
            queue.waitForFrames (held > 0 ? 10 : 50);
            continue;
        }

        r = shout_send (s, batch.data(), filled);

        if (r != SHOUTERR_SUCCESS && r != SHOUTERR_BUSY)
        {
            attempt.reason = "connection lost";
            return;
        }

        if (shout_queuelen (s) < held + (ssize_t) filled)
            lastProgressMs = nowMs();

        framesSent.fetch_add (frames);
        bytesSent.fetch_add ((int64_t) filled);
    }
}

bool IcecastRelay::openInBackground (Attempt& attempt, shout_t& handle, int& result)
{
    if (abandonedOpen != nullptr)
    {
        std::lock_guard<std::mutex> lock (abandonedOpen->lock);

        // One thread at most waits in a resolver that does not answer; more
        // would only pile up, one a retry.
        if (! abandonedOpen->finished)
        {
            attempt.reason = "host lookup timed out";
            return false;
        }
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
        // No thread could be made (or no memory for its state): a failed
        // attempt like any other, retried after the back-off.
        attempt.reason = "out of threads";
        return false;
    }

    const auto started = nowMs();

    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock (pending->lock);

            if (pending->finished)
                break;

            if (threadShouldExit() || elapsed (started, timing.connectTimeoutMs))
            {
                pending->abandoned = true;
                attempt.handleAbandoned = true;
                attempt.reason = "host lookup timed out";
                abandonedOpen = pending;
                break;
            }
        }

        wait (20);
    }

    if (! attempt.handleAbandoned)
    {
        // Finished: joined at once, so no thread runs this binary's code
        // after the relay stops.
        helper.join();
        result = pending->result;
        return true;
    }

    // The helper still has this binary's code to run when its call returns.
    keepThisBinaryLoaded();
    helper.detach();
    return false;
}

