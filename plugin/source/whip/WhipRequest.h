#pragma once

#include "core/Cancellation.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

/** The WHIP client's HTTPS exchanges (libcurl), one at a time, on the WHIP
    thread. One object per attempt: its connection is kept between the POST
    and the session's DELETE.

    The server's certificate is always checked (the system's trust store, or
    the given CA file alone); only https is spoken, and redirects are left to
    the caller. A transfer runs in slices of core's stop slice, its stop check
    asked in each through curl's progress callback, so a stop ends even a
    request the server never answers. No reply or failure ever holds the
    token: failures are this class's own words, never curl's text. */
class WhipRequest
{
public:
    struct Reply
    {
        int status = 0;            // 0: no reply (failure says why)
        juce::String failure;      // "no answer", "bad tls certificate", ...
        bool stopped = false;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;   // names lowered, in order

        const std::string* header (const std::string& name) const;
        std::vector<std::string> all (const std::string& name) const;
    };

    /** token may be empty (no Authorization header); caFile empty for the
        system's trust store. */
    WhipRequest (const juce::String& token, const juce::String& caFile);
    ~WhipRequest();

    Reply post (const std::string& url, const std::string& sdp, int timeoutMs, const StopCheck& stop);
    Reply remove (const std::string& url, int timeoutMs, const StopCheck& stop);

    /** reference resolved against base (RFC 3986); empty unless the result is https. */
    static std::string resolve (const std::string& base, const std::string& reference);

    /** A Retry-After value (seconds or an HTTP date) in ms from now; -1 when unreadable. */
    static int retryAfterMs (const std::string& value);

private:
    Reply run (const char* method, const std::string& url, const std::string* body, int timeoutMs, const StopCheck& stop);

    struct Handles;
    std::unique_ptr<Handles> handles;
    std::string authorization;
    std::string caFile;

    JUCE_DECLARE_NON_COPYABLE (WhipRequest)
};
