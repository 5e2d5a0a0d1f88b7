#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

/** One request read from a connection: the request line, the headers the
    server acts on (Content-Length, Content-Type, Authorization) and, when its
    route asks for one, the body.

    It reads without ever waiting: readAvailable() takes what the connection
    holds now and returns, so one thread can read every pending request, each
    as its bytes come. Bytes are taken in blocks into a buffer of its own; what
    arrives with the header block beyond its blank line is the start of the
    body. Every read is bounded: a line by its length (a longer one goes on as
    the next line), the header block by its lines and bytes, the body by what
    its route allows, and the whole request by one deadline, which its reader
    enforces with giveUp(). A read that fails for any of these reasons, or
    because the peer closed, leaves the request as read so far: it is routed
    with that. */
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

    /** Asked once the head has been read (or has failed): how many body bytes
        to read for it. It may change the request (take its query off). */
    using BodyRule = std::function<int (HttpRequest&)>;

    /** socketHandle: a connected socket that this only reads from. The
        deadline starts now. */
    HttpRequest (int socketHandle, Limits limits, BodyRule bodyRule = {});

    /** Takes whatever the connection holds now, never waiting. True once the
        request is complete: read to its end, refused by a bound, or failed. */
    bool readAvailable();

    /** Ends the read where it is, as a failed read (the deadline passed, or the
        server stops): the request is complete with what was read. */
    void giveUp();

    bool isComplete() const noexcept { return stage == Stage::complete; }

    /** When the whole request must have been read, on the millisecond counter. */
    juce::uint32 getDeadline() const noexcept { return deadline; }

    const juce::String& getMethod() const noexcept { return method; }
    const juce::String& getPath() const noexcept { return path; }
    const juce::String& getContentType() const noexcept { return contentType; }
    const juce::String& getBody() const noexcept { return body; }

    /** The body's bytes as they came, zero bytes and all (getBody() is the
        text up to the first zero byte, as UTF-8 read leniently). */
    std::string getBodyBytes() const { return bodyReceived > 0 ? std::string (bodyBytes.data(), (size_t) bodyReceived) : std::string(); }

    /** The Authorization header's value, and how many such headers came (a
        second one is a fault the key check refuses, never a choice). */
    const juce::String& getAuthorization() const noexcept { return authorization; }
    int getAuthorizationCount() const noexcept { return authorizationCount; }

    /** What a browser says of where a request comes from (Host, Origin,
        Referer, Sec-Fetch-Site), each as its first such header gave it, and
        whether it came at all; OriginGuard reads them. */
    struct Provenance
    {
        juce::String host, origin, referer, fetchSite;
        bool hasHost = false, hasOrigin = false, hasReferer = false, hasFetchSite = false;
    };

    const Provenance& getProvenance() const noexcept { return provenance; }

    /** The query, once splitQuery() took it off the path; empty before. */
    const juce::String& getQuery() const noexcept { return query; }
    bool hasQuery() const noexcept { return queryGiven; }

    /** Takes what follows the path's first '?' off it, into the query. Until
        this is called, a query is part of the path (and a route with an exact
        path does not take it). */
    void splitQuery();

    /** As the header says it (atoi's reading, clamped); 0 without one. */
    int getContentLength() const noexcept { return contentLength; }

    /** True when the head could not be read to its blank line. */
    bool hasFailed() const noexcept { return failed; }

private:
    enum class Stage { head, body, complete };

    /** Splits the buffered bytes into lines until the head ends or they run out. */
    void takeHeadBytes();

    /** The line read so far is whole (or cut at its bound, or at a failure). */
    void endLine (bool endedWithLineFeed);

    static void takeProvenance (const juce::String& headerLine, Provenance& into);
    void endHead();
    void endBody();

    const int handle;
    const Limits limits;
    const BodyRule bodyRule;
    const juce::uint32 deadline;
    Stage stage = Stage::head;

    std::array<char, 4096> buffer {};
    int bufferStart = 0, bufferEnd = 0;
    bool failed = false;

    std::string line;       // the line being read, as bytes
    int lineRawBytes = 0;   // what it took from the connection, line end included
    bool haveRequestLine = false;
    juce::String requestLine;
    int headerLines = 0, headerBytes = 0;

    std::vector<char> bodyBytes; // as many as are wanted
    int bodyReceived = 0;

    juce::String method, path, contentType, body, authorization, query;
    Provenance provenance;
    int contentLength = 0;
    int authorizationCount = 0;
    bool queryGiven = false;

    JUCE_DECLARE_NON_COPYABLE (HttpRequest)
};
