/*
 * Runs one HTTPS request at a time on a libcurl easy handle driven by a multi handle, and reduces
 * the outcome to a Reply. Both post and remove go through run, which resets the easy handle, sets
 * its options, then alternates perform and poll until the transfer ends or the stop check asks for
 * an end. Meanwhile onHeader and onBody fill the Reply. Its status stays 0 when the transfer
 * fails, which tells a broken exchange from an HTTP refusal. The static helpers resolve and
 * retryAfterMs interpret header values and use neither handle.
 */
#include "WhipRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

namespace
{
struct Transfer
{
    WhipRequest::Reply* reply = nullptr;
    const StopCheck* stop = nullptr;
};

// Returning less than it was given makes curl end the transfer with CURLE_WRITE_ERROR, which
// wordsFor words as "reply too large". A body of exactly 262144 bytes still passes.
size_t onBody (char* data, size_t size, size_t count, void* user)
{
    auto& reply = *static_cast<WhipRequest::Reply*> (user);
    const auto n = size * count;

    // An SDP answer is a few kilobytes; a reply far larger is no answer.
    if (reply.body.size() + n > 256 * 1024)
        return 0;

    reply.body.append (data, n);
    return n;
}

// curl calls this once per header line, the status line and the closing blank line included.
// Ignored lines return n too, since another count would abort the transfer.
size_t onHeader (char* data, size_t size, size_t count, void* user)
{
    auto& reply = *static_cast<WhipRequest::Reply*> (user);
    const auto n = size * count;
    std::string line (data, n);

    while (! line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();

    // A new status line (an interim 1xx reply before it) starts the headers again.
    if (line.rfind ("HTTP/", 0) == 0)
    {
        reply.headers.clear();
        return n;
    }

    const auto colon = line.find (':');

    if (colon == std::string::npos || colon == 0 || reply.headers.size() >= 100)
        return n;

    auto name = line.substr (0, colon);
    // Lowered here because Reply::header and Reply::all compare exactly. The unsigned char
    // matters: std::tolower is undefined for negative values.
    std::transform (name.begin(), name.end(), name.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    auto value = line.substr (colon + 1);
    const auto first = value.find_first_not_of (" \t");
    const auto last = value.find_last_not_of (" \t");
    // For " abc " first is 1 and last 3, so three characters are kept. A value of blanks alone has
    // no first and becomes empty.
    value = first == std::string::npos ? std::string() : value.substr (first, last - first + 1);
    reply.headers.emplace_back (std::move (name), std::move (value));
    return n;
}

// A result other than 0 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, the code run
// also sets for a stop it sees itself. An empty StopCheck, as the DELETE passes, never stops it.
int onProgress (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& stop = *static_cast<const StopCheck*> (user);
    return stop != nullptr && stop() ? 1 : 0;
}

juce::String wordsFor (CURLcode code)
{
    static constexpr struct { CURLcode code; const char* words; } known[] = {
        { CURLE_COULDNT_RESOLVE_HOST,     "host not found" },
        { CURLE_COULDNT_CONNECT,          "cannot connect" },
        { CURLE_OPERATION_TIMEDOUT,       "no answer" },
        { CURLE_PEER_FAILED_VERIFICATION, "bad tls certificate" },
        { CURLE_SSL_CACERT_BADFILE,       "whip_ca is no certificate" },
        { CURLE_SSL_CONNECT_ERROR,        "tls failed" },
        { CURLE_GOT_NOTHING,              "empty reply" },
        { CURLE_SEND_ERROR,               "connection lost" },
        { CURLE_RECV_ERROR,               "connection lost" },
        { CURLE_WRITE_ERROR,              "reply too large" },
        { CURLE_UNSUPPORTED_PROTOCOL,     "not https" },
        { CURLE_OUT_OF_MEMORY,            "out of memory" },
    };

    for (const auto& k : known)
        if (k.code == code)
            return k.words;

    return "http failed (" + juce::String ((int) code) + ")";
}
} // namespace

struct WhipRequest::Handles
{
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    ~Handles()
    {
        if (easy != nullptr)
            curl_easy_cleanup (easy);

        if (multi != nullptr)
            curl_multi_cleanup (multi);
    }
};

// The name must be given in lower case. The first match wins, and the pointer leads into this
// Reply, so it is good only while the headers stay unchanged.
const std::string* WhipRequest::Reply::header (const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (n == name)
            return &v;

    return nullptr;
}

std::vector<std::string> WhipRequest::Reply::all (const std::string& name) const
{
    std::vector<std::string> values;

    for (const auto& [n, v] : headers)
        if (n == name)
            values.push_back (v);

    return values;
}

WhipRequest::WhipRequest (const juce::String& token, const juce::String& ca)
    : handles (std::make_unique<Handles>()),
      authorization (token.isEmpty() ? std::string() : "Authorization: Bearer " + token.toStdString()),
      caFile (ca.toStdString())
{
    static std::once_flag ready;
    std::call_once (ready, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });

    // One multi handle for the attempt: it keeps the connection for the DELETE.
    handles->multi = curl_multi_init();
    // Either init may return null; run checks both handles before it uses them.
    handles->easy = curl_easy_init();
}

WhipRequest::~WhipRequest() = default;

WhipRequest::Reply WhipRequest::post (const std::string& url, const std::string& sdp, int timeoutMs, const StopCheck& stop)
{
    return run ("POST", url, &sdp, timeoutMs, stop);
}

WhipRequest::Reply WhipRequest::remove (const std::string& url, int timeoutMs, const StopCheck& stop)
{
    return run ("DELETE", url, nullptr, timeoutMs, stop);
}

WhipRequest::Reply WhipRequest::run (const char* method, const std::string& url, const std::string* body,
                                     int timeoutMs, const StopCheck& stop)
{
    Reply reply;

    if (handles->multi == nullptr || handles->easy == nullptr)
    {
        reply.failure = "out of memory";
        return reply;
    }

    auto* easy = handles->easy;
    // Clears what the last request set, so a DELETE does not inherit the POST's body or its
    // pointers. Live connections survive a reset.
    curl_easy_reset (easy);

    curl_slist* headers = nullptr;

    if (body != nullptr)
        headers = curl_slist_append (headers, "Content-Type: application/sdp");

    if (! authorization.empty())
        headers = curl_slist_append (headers, authorization.c_str());

    // No 100-continue round trip before the offer.
    headers = curl_slist_append (headers, "Expect:");

    curl_easy_setopt (easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "https");
    // A 307 or 308 comes back as a plain status, which lets the caller check each new URL before
    // it posts there again.
    curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (easy, CURLOPT_TIMEOUT_MS, (long) timeoutMs);
    curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, (long) timeoutMs);
    curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt (easy, CURLOPT_USERAGENT, "VORNA");
    curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt (easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt (easy, CURLOPT_HEADERDATA, &reply);
    // curl asks the progress callback only while NOPROGRESS is 0.
    curl_easy_setopt (easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt (easy, CURLOPT_XFERINFODATA, &stop);

    // Verification stays on (libcurl's default); a CA file replaces the
    // store, its bundle and its folder both.
    if (! caFile.empty())
    {
        curl_easy_setopt (easy, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt (easy, CURLOPT_CAPATH, nullptr);
    }

    if (body != nullptr)
    {
        curl_easy_setopt (easy, CURLOPT_POST, 1L);
        curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE, (long) body->size());
        // curl keeps this pointer and copies nothing; the body lives long enough because run
        // returns only after the transfer is over. The size is set as well, so curl need not look
        // for a terminating zero.
        curl_easy_setopt (easy, CURLOPT_POSTFIELDS, body->data());
    }
    else
    {
        curl_easy_setopt (easy, CURLOPT_CUSTOMREQUEST, method);
    }

    CURLcode result = CURLE_OK;
    curl_multi_add_handle (handles->multi, easy);

    for (;;)
    {
        int running = 0;
        curl_multi_perform (handles->multi, &running);

        int queued = 0;
        bool done = false;

        while (auto* message = curl_multi_info_read (handles->multi, &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            {
                result = message->data.result;
                done = true;
            }

        // Tested before the stop, so a transfer that finished in this slice keeps its result, and
        // the caller still learns the session's URL.
        if (done || running == 0)
            break;

        // Between slices as well as in curl's own callback: a stop is seen
        // within one slice even while nothing moves on the socket.
        if (stop != nullptr && stop())
        {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }

        curl_multi_poll (handles->multi, nullptr, 0, (int) kStopSlice.count(), nullptr);
    }

    // Detached before the list is freed, as the transfer reads the headers from it. This also
    // drops a transfer that was stopped halfway and lets the next run add the handle again.
    curl_multi_remove_handle (handles->multi, easy);
    curl_slist_free_all (headers);

    if (result == CURLE_ABORTED_BY_CALLBACK)
    {
        reply.stopped = true;
        reply.failure = "stopped";
        return reply;
    }

    // Headers or a part of the body may have arrived by now, but status stays 0.
    if (result != CURLE_OK)
    {
        reply.failure = wordsFor (result);
        return reply;
    }

    long status = 0;
    curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &status);
    reply.status = (int) status;
    return reply;
}

// Setting a second URL on a handle that holds one resolves it against the first: a reference of
// /s/1 keeps the base's host and replaces its path. The scheme is tested after that, so a
// reference that leads to plain http gives an empty string.
std::string WhipRequest::resolve (const std::string& base, const std::string& reference)
{
    std::string out;
    auto* u = curl_url();

    if (u == nullptr)
        return out;

    char* joined = nullptr;
    char* scheme = nullptr;

    if (curl_url_set (u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK
        && curl_url_set (u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK
        && curl_url_get (u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && std::string (scheme) == "https"
        && curl_url_get (u, CURLUPART_URL, &joined, 0) == CURLUE_OK)
        out = joined;

    // Either may still be null when the chain above ended early; curl_free accepts that.
    curl_free (scheme);
    curl_free (joined);
    curl_url_cleanup (u);
    return out;
}

int WhipRequest::retryAfterMs (const std::string& value)
{
    // Must come first: all_of is true for an empty string, and std::stoi would then throw.
    if (value.empty())
        return -1;

    // Six digits give at most 999999000 ms, which fits an int; longer numbers are cut to
    // 1000000000. A value of 7 gives 7000.
    if (std::all_of (value.begin(), value.end(), [] (unsigned char c) { return std::isdigit (c); }))
        return value.size() > 6 ? 1000 * 1000000 : std::stoi (value) * 1000;

    const auto when = curl_getdate (value.c_str(), nullptr);

    if (when < 0)
        return -1;

    const auto seconds = (long long) when - (long long) std::time (nullptr);
    // A date already past gives 0. The upper clamp of 1000000 seconds keeps the product within an
    // int.
    return (int) std::clamp<long long> (seconds, 0, 1000000) * 1000;
}
