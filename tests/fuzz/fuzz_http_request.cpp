// Request reading and routing: any bytes a peer may send, as one request. The
// reply must be the one the request line routes to, with a consistent length,
// and the server must go on serving.

#include "FuzzSupport.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace
{
HttpServer* server = nullptr;

/** The request line as the server reads it: up to the first line feed or 2047
    bytes, one CR before the LF dropped, ended by a zero byte. */
std::string requestLine (const uint8_t* data, size_t size)
{
    std::string line;
    bool endedWithLineFeed = false;

    for (size_t i = 0; i < size && line.size() < 2047; ++i)
    {
        if (data[i] == '\n')
        {
            endedWithLineFeed = true;
            break;
        }

        line.push_back ((char) data[i]);
    }

    if (endedWithLineFeed && ! line.empty() && line.back() == '\r')
        line.pop_back();

    return line.substr (0, line.find ('\0'));
}

std::vector<std::string> tokens (const std::string& line)
{
    std::vector<std::string> result;
    size_t start = 0;

    for (;;)
    {
        const auto space = line.find (' ', start);
        result.push_back (line.substr (start, space == std::string::npos ? std::string::npos : space - start));

        if (space == std::string::npos)
            return result;

        start = space + 1;
    }
}

bool isWhep (const std::string& path)
{
    return path == "/whep" || path.rfind ("/whep/", 0) == 0;
}

/** True when the head (the lines after the request line, up to the first
    empty one) has a header of that name, in any case. */
bool hasHeader (const uint8_t* data, size_t size, const std::string& name)
{
    const std::string text ((const char*) data, size);
    size_t at = text.find ('\n');

    while (at != std::string::npos && at + 1 < text.size())
    {
        const auto end = text.find ('\n', at + 1);
        auto line = text.substr (at + 1, end == std::string::npos ? std::string::npos : end - at - 1);

        if (line.empty() || line == "\r")
            return false;

        if (line.size() > name.size() && line[name.size()] == ':'
            && std::equal (name.begin(), name.end(), line.begin(),
                           [] (char a, char b) { return std::tolower ((unsigned char) a) == std::tolower ((unsigned char) b); }))
            return true;

        at = end;
    }

    return false;
}

/** The routes that refuse a page of another site (403) when the request says
    where it comes from. */
bool refusesPagesElsewhere (const std::string& path)
{
    return path == "/stream" || path == "/stream.mp3" || path == "/stream.flac" || path == "/webrtc/offer"
        || isWhep (path) || path == "/position" || path == "/notes";
}

/** The status a request line routes to; for an offer to /whep without an
    engine, the headers decide between the refusals, so any of them. */
std::string expectedStatus (const std::string& method, const std::string& path)
{
    if (method == "OPTIONS")                                   return "HTTP/1.1 204 No Content";
    if (path == "/whep")                                       return method == "POST" ? "refusal" : "HTTP/1.1 405 Method Not Allowed";
    if (isWhep (path))                                         return method == "DELETE" || method == "PATCH" ? "HTTP/1.1 404 Not Found"
                                                                                                             : "HTTP/1.1 405 Method Not Allowed";
    if (path == "/webrtc/offer")                               return "HTTP/1.1 503 Service Unavailable";
    if (path == "/notes")                                      return method == "POST" ? "note" : "HTTP/1.1 405 Method Not Allowed";
    if (path == "/stream" || path == "/stream.mp3")            return "HTTP/1.1 200 OK";
    if (path == "/discover" || path == "/position")            return "HTTP/1.1 200 OK";
    if (path == "/listen" || path == "/vt323.ttf")             return "HTTP/1.1 200 OK";
    if (path.empty() || path == "/" || path == "/index.html")  return "HTTP/1.1 200 OK";
    return "HTTP/1.1 404 Not Found";
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    server = &fuzz::startServer (nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const int threadsBefore = fuzz::threadCount();
    const auto reply = fuzz::exchange (*server, data, size, 5000);
    fuzz::dropListeners();
    fuzz::waitForThreads (threadsBefore, 5000);

    const auto t = tokens (requestLine (data, size));
    const auto method = t[0];
    const auto path = t.size() > 1 ? t[1] : std::string();

    const auto status = fuzz::statusLine (reply);
    const auto expected = expectedStatus (method, path);

    fuzz::check (reply.complete, "a complete reply header");
    fuzz::check (server->getFailureCount() == 0, "no request failed on its worker");

    // A request that names a page (Origin, Referer) or a host may be one from
    // a page of another site: refused, with nothing a page could read. A
    // public Host is refused on every path, Origin and Referer where the
    // service streams, answers or mutes.
    if (status == "HTTP/1.1 403 Forbidden" && method != "OPTIONS"
        && (hasHeader (data, size, "host")
            || (refusesPagesElsewhere (path) && (hasHeader (data, size, "origin") || hasHeader (data, size, "referer")))))
    {
        fuzz::check (reply.header.find ("Access-Control-Allow-Origin") == std::string::npos, "a refusal no page reads");
        fuzz::check (reply.header.find ("Connection: close\r\n") != std::string::npos, "Connection: close");
        return 0;
    }

    if (expected == "note")
        fuzz::check (status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 400 Bad Request" || status == "HTTP/1.1 413 Content Too Large"
                         || status == "HTTP/1.1 429 Too Many Requests" || status == "HTTP/1.1 503 Service Unavailable",
                     "a note taken or refused");
    else if (expected == "refusal")
        fuzz::check (status == "HTTP/1.1 400 Bad Request" || status == "HTTP/1.1 413 Content Too Large"
                         || status == "HTTP/1.1 415 Unsupported Media Type" || status == "HTTP/1.1 503 Service Unavailable",
                     "a refused WHEP offer");
    else
        fuzz::check (status == expected, "the routed status line");

    if (isWhep (path))
    {
        // Players on pages of other origins must be able to read every status.
        fuzz::check (reply.header.find ("Access-Control-Allow-Origin: *\r\n") != std::string::npos, "WHEP CORS");
        fuzz::check (reply.header.find ("Location: ") == std::string::npos, "no session without an engine");

        if (method == "OPTIONS")
            fuzz::check (reply.header.find ("Accept-Post: application/sdp\r\n") != std::string::npos, "WHEP OPTIONS");
    }
    fuzz::check (reply.header.find ("Connection: close\r\n") != std::string::npos, "Connection: close");

    if (method != "OPTIONS" && (path == "/stream" || path == "/stream.mp3"))
    {
        fuzz::check (reply.header.find ("icy-br: 320\r\n") != std::string::npos, "stream header");
        return 0;
    }

    if (const auto at = reply.header.find ("Content-Length: "); at != std::string::npos)
        fuzz::check (std::strtol (reply.header.c_str() + at + 16, nullptr, 10) == (long) reply.body.size(),
                     "Content-Length matches the body");

    if (method != "OPTIONS" && path == "/discover")
        fuzz::check (reply.body == "{\"service\":\"ovm-sparrow\",\"version\":\"0.2.0\",\"webrtc\":true,\"protocol\":2,"
                                   "\"stream\":\"/stream\",\"format\":{\"sampleRate\":48000,\"channels\":2,\"bitrate\":320}}",
                     "discovery body");

    if (fuzz::statusLine (reply) == "HTTP/1.1 404 Not Found" && ! isWhep (path))
        fuzz::check (reply.body == "Not Found\n", "Not Found body");

    return 0;
}
