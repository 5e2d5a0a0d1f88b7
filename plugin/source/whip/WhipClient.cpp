// The WHIP thread: its attempts, the back-off between them and the status.

#include "WhipClient.h"

#include "IceServerLinks.h"
#include "WhipRequest.h"
#include "relay/RelayConfig.h"

#include <algorithm>
#include <new>

namespace
{
uint32_t nowMs() noexcept
{
    return juce::Time::getMillisecondCounter();
}

juce::String refusal (int status)
{
    switch (status)
    {
        case 401:
        case 403: return "token refused (" + juce::String (status) + ")";
        case 404: return "no endpoint (404)";
        case 503: return "busy (503)";
        default:  return "unexpected reply (" + juce::String (status) + ")";
    }
}
} // namespace

WhipClient::WhipClient (WhipPeer& p) : juce::Thread ("VORNA whip"), peer (p) {}

WhipClient::~WhipClient()
{
    stop();
}

void WhipClient::startFromDefaultFile()
{
    start (WhipConfig::load (RelayConfig::defaultFile()));
}

void WhipClient::start (const WhipConfig& newConfig)
{
    stop();
    config = newConfig;
    attempts.store (0);

    {
        std::lock_guard<std::mutex> lock (statusLock);
        status = {};
        status.target = config.getTarget();
        status.reason = config.getError();
        status.state = config.hasError() ? State::failed : config.isEnabled() ? State::connecting : State::off;
    }

    if (config.isEnabled())
        startThread();
}

void WhipClient::stop()
{
    if (isThreadRunning())
    {
        signalThreadShouldExit();
        notify();

        // Every wait of the thread notices within a stop slice, and the DELETE
        // that follows has its own bound; a forced kill would take the host
        // down, so the thread is only ever waited for.
        waitForThreadToExit (-1);
        publish (State::off, {});
    }
}

WhipStatus WhipClient::getStatus() const
{
    std::lock_guard<std::mutex> lock (statusLock);
    auto s = status;
    s.attempts = attempts.load();
    return s;
}

void WhipClient::publish (State state, const juce::String& reason, int retryInSeconds)
{
    std::lock_guard<std::mutex> lock (statusLock);
    status.state = state;
    status.reason = reason;
    status.retryInSeconds = retryInSeconds;
}

bool WhipClient::pause (int ms)
{
    const auto start = nowMs();

    while (! threadShouldExit())
    {
        const int left = ms - (int) (nowMs() - start);

        if (left <= 0)
            return true;

        wait (std::min (left, (int) kStopSlice.count()));
    }

    return false;
}

void WhipClient::run()
{
    int backoffMs = timing.firstBackoffMs;

    // Made before they are needed: a catch that must allocate could throw again.
    const juce::String outOfMemory ("out of memory"), outOfResources ("out of threads or descriptors");

    while (! threadShouldExit())
    {
        attempts.fetch_add (1);
        Attempt attempt;

        // An exception leaving this thread would end the whole host process;
        // a refused allocation is a failed attempt like any other.
        try
        {
            WhipRequest request (config.getToken(), config.getCaFile());
            runAttempt (attempt, request);
            peer.closeOutgoing();

            // Whatever ended the attempt, the server is told the session is
            // over, also when the stop came: the SFU frees it at once instead
            // of after its own time-out. A DELETE that is not answered in its
            // bound is given up.
            if (! attempt.sessionUrl.empty())
                request.remove (attempt.sessionUrl, timing.deleteTimeoutMs, nullptr);
        }
        catch (const std::bad_alloc&)
        {
            peer.closeOutgoing();
            attempt.reason = outOfMemory;
        }
        catch (...)
        {
            peer.closeOutgoing();
            attempt.reason = outOfResources;
        }

        if (threadShouldExit())
            break;

        if (attempt.stable)
            backoffMs = timing.firstBackoffMs;

        auto waitMs = backoffMs;

        if (attempt.retryAfterMs >= 0)
            waitMs = std::max (waitMs, std::min (attempt.retryAfterMs, timing.maxRetryAfterMs));

        publish (State::retrying, attempt.reason, (waitMs + 999) / 1000);

        if (! pause (waitMs))
            break;

        backoffMs = std::min (backoffMs * 2, timing.maxBackoffMs);
    }
}

void WhipClient::runAttempt (Attempt& attempt, WhipRequest& request)
{
    const StopCheck shouldStop = [this] { return threadShouldExit(); };
    const auto offer = peer.openOutgoing (iceServers, shouldStop);

    if (offer.empty())
    {
        const auto why = peer.getOutgoingFailure();
        attempt.reason = why.isNotEmpty() ? why : juce::String ("no offer");
        return;
    }

    auto url = config.getUrl().toStdString();
    WhipRequest::Reply reply;

    for (int redirects = 0;; ++redirects)
    {
        reply = request.post (url, offer, timing.answerTimeoutMs, shouldStop);

        if (reply.status != 307 && reply.status != 308)
            break;

        const auto* location = reply.header ("location");

        if (location == nullptr)
        {
            attempt.reason = "redirect without location";
            return;
        }

        url = WhipRequest::resolve (url, *location);

        if (url.empty())
        {
            attempt.reason = "redirect not to https";
            return;
        }

        if (redirects + 1 > maxRedirects)
        {
            attempt.reason = "too many redirects";
            return;
        }
    }

    if (reply.status == 0)
    {
        attempt.reason = reply.failure;
        return;
    }

    if (reply.status != 201)
    {
        attempt.reason = refusal (reply.status);

        if (reply.status == 503)
            if (const auto* after = reply.header ("retry-after"))
                attempt.retryAfterMs = WhipRequest::retryAfterMs (*after);

        return;
    }

    const auto* location = reply.header ("location");

    if (location == nullptr || location->empty())
    {
        // Without it the session can never be ended, nor its answer trusted.
        attempt.reason = "201 without location: protocol error";
        return;
    }

    attempt.sessionUrl = WhipRequest::resolve (url, *location);

    if (attempt.sessionUrl.empty())
    {
        attempt.reason = "location not https: protocol error";
        return;
    }

    // Kept for the next offers too: a TURN relay from behind a home router.
    const auto links = reply.all ("link");

    if (! links.empty())
        if (auto servers = IceServerLinks::parse (links); ! servers.empty())
            iceServers = std::move (servers);

    if (reply.body.empty() || ! peer.answerOutgoing (reply.body, shouldStop))
    {
        const auto why = peer.getOutgoingFailure();
        attempt.reason = "answer refused" + (why.isNotEmpty() ? ": " + why : juce::String());
        return;
    }

    watchSession (attempt);
}

void WhipClient::watchSession (Attempt& attempt)
{
    const auto answered = nowMs();
    uint32_t onAirSince = 0;
    bool onAir = false;

    while (! threadShouldExit())
    {
        const auto state = peer.getOutgoingState();

        if (state == OutgoingState::failed || state == OutgoingState::idle)
        {
            const auto why = peer.getOutgoingFailure();
            attempt.reason = why.isNotEmpty() ? why : juce::String (onAir ? "dropped" : "ice failed");
            break;
        }

        if (state == OutgoingState::connected && ! onAir)
        {
            onAir = true;
            onAirSince = nowMs();
            publish (State::onAir, {});
        }

        if (! onAir && (int) (nowMs() - answered) > timing.connectTimeoutMs)
        {
            attempt.reason = "ice failed (no connection)";
            break;
        }

        wait ((int) kStopSlice.count());
    }

    attempt.stable = onAir && (int) (nowMs() - onAirSince) >= timing.stableAfterMs;
}
