#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <functional>

/** One request read from a connection: the request line, the headers the
    server acts on (Content-Length, Content-Type, Authorization) and, when its
    route asks for one, the body.

    Bytes are taken from the socket in blocks into a buffer of its own; what
    arrives with the header block beyond its blank line is the start of the
    body. Every read is bounded: a line by its length (a longer one goes on as
    the next line), the header block by its lines and bytes, and the whole
    request by one deadline. A wait gives up within a poll slice once shouldStop
    says so. A read that fails for any of these reasons, or because the peer
    closed, leaves the request as read so far: it is routed with that. */
class HttpRequest
{
public:
    struct Limits
    {
        int lineBytes = 2047;
        int headerLines = 100;
        int headerBytes = 65536; // with their line ends
        int deadlineMs = 3000;
    };

    /** socketHandle: a connected socket that this only reads from. The
        deadline starts now. */
    HttpRequest (int socketHandle, Limits limits, std::function<bool()> shouldStop);

    /** Reads the request line and the headers up to their blank line. False
        when the read failed (see above) and the request holds what was read. */
    bool readHead();

    /** Reads up to maxBytes of the body (never more than Content-Length). No
        body is read after a failed head. The body is text up to its first zero
        byte. */
    void readBody (int maxBytes);

    const juce::String& getMethod() const noexcept { return method; }
    const juce::String& getPath() const noexcept { return path; }
    const juce::String& getContentType() const noexcept { return contentType; }
    const juce::String& getBody() const noexcept { return body; }

    /** The Authorization header's value, and how many such headers came (a
        second one is a fault the key check refuses, never a choice). */
    const juce::String& getAuthorization() const noexcept { return authorization; }
    int getAuthorizationCount() const noexcept { return authorizationCount; }

    /** The query, once splitQuery() took it off the path; empty before. */
    const juce::String& getQuery() const noexcept { return query; }
    bool hasQuery() const noexcept { return queryGiven; }

    /** Takes what follows the path's first '?' off it, into the query. Until
        this is called, a query is part of the path (and a route with an exact
        path does not take it). */
    void splitQuery();

    /** As the header says it (atoi's reading, clamped); 0 without one. */
    int getContentLength() const noexcept { return contentLength; }

    bool hasFailed() const noexcept { return failed; }

private:
    /** Up to size bytes before the deadline: how many arrived (above 0), 0 when
        the peer has closed, -1 on an error, at the deadline or on a stop. */
    int receive (void* dest, int size);

    /** One line without its line feed (and one carriage return before it);
        rawBytes gets how many bytes it took from the connection. */
    juce::String readLine (int& rawBytes);

    const int handle;
    const Limits limits;
    const std::function<bool()> shouldStop;
    const juce::uint32 deadline;

    std::array<char, 4096> buffer {};
    int bufferStart = 0, bufferEnd = 0;
    bool failed = false;

    juce::String method, path, contentType, body, authorization, query;
    int contentLength = 0;
    int authorizationCount = 0;
    bool queryGiven = false;

    JUCE_DECLARE_NON_COPYABLE (HttpRequest)
};
