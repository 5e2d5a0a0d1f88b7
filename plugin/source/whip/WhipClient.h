#pragma once

#include "WhipConfig.h"
#include "WhipPeer.h"
#include "WhipStatus.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class WhipRequest;

/** Publishes the mix by WHIP: on a thread of its own, one attempt after
    another with a back-off between them, as the Icecast relay does.

    An attempt asks the outgoing peer for its offer, POSTs it to whip_url
    (redirects 307 and 308 followed, a few, https only), gives the peer the
    201's answer and keeps the ICE servers of its Link headers for the next
    offers, then watches the peer until it fails or the stop. The session's
    URL (the 201's Location) is DELETEd when the attempt ends, and when the
    client stops. Refusals, a busy server (its Retry-After honoured, up to a
    bound), a 201 without Location, a server that never answers and ICE that
    fails or drops are each a status line and a retry. A stop is seen within
    a stop slice, even while a POST hangs; the DELETE then has its own short
    bound. With no whip_url no thread is started. */
class WhipClient : private juce::Thread
{
public:
    using State = WhipStatus::State;

    explicit WhipClient (WhipPeer& peer);
    ~WhipClient() override;

    /** Reads relay.conf (RelayConfig::defaultFile) and starts when it asks for WHIP. */
    void startFromDefaultFile();
    void start (const WhipConfig& config);

    /** Ends the session (DELETE) and the thread. Not from the WHIP thread. */
    void stop();

    WhipStatus getStatus() const;

    /** Timings the client keeps to itself; the defaults are the product's. */
    struct Timing
    {
        int firstBackoffMs = 1000;
        int maxBackoffMs = 30000;
        int answerTimeoutMs = 10000;    // the POST's whole exchange
        int connectTimeoutMs = 10000;   // from the answer to ICE and DTLS connected
        int stableAfterMs = 10000;      // on air this long resets the back-off
        int maxRetryAfterMs = 120000;   // the most a busy server's Retry-After is waited
        int deleteTimeoutMs = 800;      // the session's DELETE, within the stop bound
    };

    void setTiming (const Timing& t) noexcept { timing = t; }

    /** Redirects followed in one attempt; one more is a failed attempt. */
    static constexpr int maxRedirects = 4;

private:
    friend struct TestSeams;

    struct Attempt
    {
        bool stable = false;
        int retryAfterMs = -1;
        juce::String reason;
        std::string sessionUrl;
    };

    void run() override;
    void runAttempt (Attempt&, WhipRequest&);
    void watchSession (Attempt&);
    bool pause (int ms);
    void publish (State, const juce::String& reason, int retryInSeconds = 0);

    WhipPeer& peer;
    WhipConfig config;
    Timing timing;
    std::vector<IceServerEntry> iceServers;   // from the last 201; WHIP thread only

    std::atomic<int64_t> attempts { 0 };

    mutable std::mutex statusLock;
    WhipStatus status;

    JUCE_DECLARE_NON_COPYABLE (WhipClient)
    JUCE_DECLARE_NON_MOVEABLE (WhipClient)
};
