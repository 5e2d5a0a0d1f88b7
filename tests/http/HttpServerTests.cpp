// The server over a real socket: every route and every reply byte for byte, the
// request reading rules, the bounds on slow peers, and stop.

#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "../support/TestClient.h"
#include "../TestSeams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace test_client;

namespace
{
// Drives an HttpServer over real sockets and compares what comes back with replies spelled out in
// full, so a header that moves or a changed space already fails a test. The Server fixture starts
// a listening server for tests that look at replies as a client gets them. The Reading fixture
// never starts one: it accepts a connection itself and calls readRequest() on the test's own
// thread, so parsing is checked apart from routing. Both pass a null streamer, which is why an
// offer ends in 503 here. Listener and failure counts change on the server's side, so tests poll
// them with eventually().
const std::string kCors = "HTTP/1.1 204 No Content\r\n"
                          "Access-Control-Allow-Origin: *\r\n"
                          "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                          "Access-Control-Allow-Headers: Content-Type\r\n"
                          "Content-Length: 0\r\n"
                          "Connection: close\r\n"
                          "\r\n";

// Matches the format the fixture starts with, 48000 Hz, two channels and 320 kbps. The body says
// "webrtc":true even though the fixture's server has a null streamer, so the flag does not depend
// on that pointer.
const std::string kDiscoverBody = R"({"service":"ovm-sparrow","version":"0.2.0","webrtc":true,"protocol":2,)"
                                  R"("stream":"/stream","format":{"sampleRate":48000,"channels":2,"bitrate":320}})";

// Takes the length from the body in bytes, so a caller only supplies the JSON. The order of the
// header lines is part of the expectation, because the result is compared as one string.
std::string jsonReply (const std::string& body)
{
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " + std::to_string (body.size()) + "\r\n"
           "Cache-Control: no-cache, no-store\r\n"
           "Connection: close\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "\r\n" + body;
}

// Has to stay below kDiscoverBody: both are set up at run time in the order they stand in the
// file, and the other way round this would be built from a string not yet constructed.
const std::string kDiscover = jsonReply (kDiscoverBody);

// The count is passed as text and placed in the page as it is. The format line is fixed at the
// fixture's starting format, so the page only matches while setFormat() has not changed it.
std::string statusBody (const std::string& listeners)
{
    return "<!doctype html><html><head><meta charset=utf-8><title>VORNA</title>"
           "<style>body{font:16px/1.5 -apple-system,system-ui,sans-serif;"
           "max-width:36rem;margin:3rem auto;padding:0 1rem;color:#222}"
           "code{background:#f3f3f3;padding:.1rem .35rem}</style>"
           "</head><body><h1>VORNA</h1>"
           "<p>Format: <strong>48000 Hz / 2ch / 320 kbps MP3</strong></p>"
           "<p>Listeners: <strong>" + listeners + "</strong></p>"
           "<p>Open <a href=\"/stream\">/stream</a> in VLC to test.</p>"
           "</body></html>";
}

// Unlike the JSON replies, the status page carries neither Access-Control-Allow-Origin nor
// Cache-Control, and the comparison fails if either turns up.
std::string statusReply (const std::string& listeners)
{
    const auto body = statusBody (listeners);
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " + std::to_string (body.size()) + "\r\n"
           "Connection: close\r\n"
           "\r\n" + body;
}

const std::string kStatus = statusReply ("0");

// The length of 10 is the nine characters of "Not Found" and the line feed after them. If the text
// changes, this number must change with it.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: 10\r\n"
                              "Connection: close\r\n"
                              "\r\n"
                              "Not Found\n";

// Carries the CORS header although the body is empty, so a page of another origin can still read
// the status of its failed offer.
const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Content-Length: 0\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";

// Has no Content-Length, because the audio that follows has no known end and only closing the
// connection finishes it. The icy-br value follows the current format, so a test that changes the
// bitrate has to patch this text.
const std::string kStreamHeader = "HTTP/1.1 200 OK\r\n"
                                  "Content-Type: audio/mpeg\r\n"
                                  "Cache-Control: no-cache, no-store\r\n"
                                  "Connection: close\r\n"
                                  "icy-name: VORNA\r\n"
                                  "icy-br: 320\r\n"
                                  "Access-Control-Allow-Origin: *\r\n"
                                  "\r\n";

// Each test gets a new fixture, so a format, transport state or private mode set in one test does
// not reach the next. The listener list is declared before the server that is given it, so it is
// built first and destroyed last.
struct Server : ::testing::Test
{
    Listeners listeners;
    HttpServer server { listeners, nullptr };

    void SetUp() override
    {
        // A fatal failure in SetUp() makes the framework skip the test body, so no test runs
        // against a server that could not take the port. TearDown() still runs then, which means
        // stop() must also cope with a server that did not start.
        ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override { server.stop(); }
};

// Polls every 5 ms until the condition holds or the time is up. It is needed where a client can
// see its reply before the server's own bookkeeping has caught up, as with a stream header and the
// listener count.
bool eventually (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto t0 = Clock::now();

    while (msSince (t0) < timeoutMs)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    // One last look after the timeout, so a condition that came true during the final sleep still
    // counts, and a timeout of 0 still tests it once.
    return condition();
}
} // namespace

// Each limit is tried as a pair, exactly at the bound and one past it, so an off-by-one in either
// direction changes one of the two statuses. Only the status line is compared.
TEST_F (Server, RequestBoundsHoldAtTheBoundAndOneOver)
{
    // A WHEP offer shows on the wire whether its body was read: without an
    // engine a read body gets 503, a body over the limit 413, and a body left
    // unread because the header block was cut off 400 (an empty offer).
    const std::string head = "POST /whep HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: 3\r\n";
    // "X-Fill: " is 8 bytes and the line ending 2, so 1014 fill characters make exactly 1024. A
    // last line other than 0 must be at least 10 bytes, or the unsigned subtraction wraps round to
    // an enormous length.
    const auto fillers = [] (int lines, int lastLineBytes)
    {
        // Lines of 1024 bytes with their CR LF, then one of lastLineBytes.
        std::string text;
        for (int i = 0; i < lines; ++i)
            text += "X-Fill: " + std::string (1024 - 10, 'f') + "\r\n";
        if (lastLineBytes > 0)
            text += "X-Last: " + std::string ((size_t) lastLineBytes - 10, 'l') + "\r\n";
        return text;
    };
    // Lines this short let the count of lines reach its limit while the bytes stay far below
    // theirs, so the two bounds are tested separately.
    const auto shortLines = [] (int n)
    {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "X-" + std::to_string (i) + ": y\r\n";
        return text;
    };
    const auto offerOf = [] (size_t bytes)
    {
        return "POST /whep HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string (bytes)
             + "\r\n\r\n" + std::string (bytes, 'v');
    };
    // The request line does not count towards the header bytes, so it is taken off. What remains
    // is 31 bytes of Content-Type and 19 of Content-Length, 50 in all.
    const int headBytes = (int) head.size() - (int) std::string ("POST /whep HTTP/1.1\r\n").size();

    // The head already has two header lines, so 98 short ones make 100 and 99 make 101. For the
    // byte bound, 50 + 63 * 1024 leaves 974 for the last line to reach 65536, and 975 for one
    // more. That is only 66 lines, so the line limit plays no part, and the closing blank line is
    // not counted.
    const struct { const char* name; std::string request; std::string status; } cases[] = {
        { "body at its limit",          offerOf (65536),                                            "HTTP/1.1 503 Service Unavailable" },
        { "body one over",              offerOf (65537),                                            "HTTP/1.1 413 Content Too Large" },
        { "100 header lines",           head + shortLines (98) + "\r\nabc",                         "HTTP/1.1 503 Service Unavailable" },
        { "101 header lines",           head + shortLines (99) + "\r\nabc",                         "HTTP/1.1 400 Bad Request" },
        { "header bytes at the bound",  head + fillers (63, 65536 - headBytes - 63 * 1024) + "\r\nabc", "HTTP/1.1 503 Service Unavailable" },
        { "header bytes one over",      head + fillers (63, 65537 - headBytes - 63 * 1024) + "\r\nabc", "HTTP/1.1 400 Bad Request" },
    };

    for (const auto& c : cases)
    {
        TestClient client;
        ASSERT_TRUE (client.connect()) << c.name;
        client.send (c.request);
        const auto reply = client.readAll (5000);
        EXPECT_EQ (reply.substr (0, reply.find ("\r\n")), c.status) << c.name;
    }
}

// Every case uses a connection of its own and must get the whole reply and then a close. A reply
// that is right but leaves the connection open fails too.
TEST_F (Server, EveryRouteAnswersByteForByte)
{
    const std::string longHeader = "X-Long: " + std::string (5000, 'x') + "\r\n";

    // The odd rows follow from a few rules. The line is split at every single space, so two spaces
    // give an empty path, which gets the status page. The method is compared with its case, so
    // "options" is no preflight and /discover answers it like any other method. The path is
    // compared as it stands, so a query string, a trailing slash or capitals end in 404.
    const struct { const char* name; std::string request, reply; } cases[] = {
        { "options, any path",            "OPTIONS /anything HTTP/1.1\r\n\r\n", kCors },
        { "options on stream",            "OPTIONS /stream HTTP/1.1\r\n\r\n", kCors },
        { "options on offer",             "OPTIONS /webrtc/offer HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", kCors },
        { "discover",                     "GET /discover HTTP/1.1\r\nHost: x\r\n\r\n", kDiscover },
        { "post to discover",             "POST /discover HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", kDiscover },
        { "lower-case method",            "get /discover HTTP/1.1\r\n\r\n", kDiscover },
        { "lower-case options by path",   "options /discover HTTP/1.1\r\n\r\n", kDiscover },
        { "line feeds only",              "GET /discover HTTP/1.1\n\n", kDiscover },
        { "HTTP/1.0 and no headers",      "GET /discover HTTP/1.0\r\n\r\n", kDiscover },
        { "very long header line",        "GET /discover HTTP/1.1\r\n" + longHeader + "\r\n", kDiscover },
        { "query string",                 "GET /stream?x=1 HTTP/1.1\r\n\r\n", kNotFound },
        { "trailing slash",               "GET /stream/ HTTP/1.1\r\n\r\n", kNotFound },
        { "upper-case path",              "GET /DISCOVER HTTP/1.1\r\n\r\n", kNotFound },
        { "unknown path",                 "GET /favicon.ico HTTP/1.1\r\n\r\n", kNotFound },
        { "lone carriage return in path", "GET /disc\rover HTTP/1.1\r\n\r\n", kNotFound },
        { "two spaces: empty path",       "GET  /stream HTTP/1.1\r\n\r\n", kStatus },
        { "method alone",                 "GET\r\n\r\n", kStatus },
        { "blank line first",             "\r\nGET /discover HTTP/1.1\r\n\r\n", kStatus },
        { "closed before any byte",       "", kStatus },
        { "root",                         "GET / HTTP/1.1\r\n\r\n", kStatus },
        { "index.html",                   "GET /index.html HTTP/1.1\r\n\r\n", kStatus },
        { "offer without streamer",       "POST /webrtc/offer HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", kUnavailable },
        { "offer by GET",                 "GET /webrtc/offer HTTP/1.1\r\n\r\n", kUnavailable },
    };

    for (const auto& c : cases)
    {
        TestClient client;
        ASSERT_TRUE (client.connect()) << c.name;
        client.send (c.request);

        // Without a blank line the server might go on waiting for more header until its deadline.
        // Closing the sending side tells it that nothing else will come, while the reply can still
        // be read.
        if (c.request.empty() || c.request.find ("\r\n\r\n") == std::string::npos)
            client.shutdownWrite();

        bool closed = false;
        EXPECT_EQ (client.readAll (5000, &closed), c.reply) << c.name;
        EXPECT_TRUE (closed) << c.name;
    }

    // OPTIONS on /stream is among the cases and must not have added its connection to the
    // listeners.
    EXPECT_EQ (listeners.count(), 0);
}

TEST_F (Server, PositionIsServedWithThreeDecimals)
{
    // The seconds are rounded, not cut: 59.9996 becomes 60.000 and 1234.56789 becomes 1234.568. A
    // tiny negative value keeps its sign, so -0.0004 is sent as -0.000.
    const struct { bool playing; double seconds; const char* body; } cases[] = {
        { false, 0.0,        R"({"playing":false,"position":0.000})" },
        { true,  12.5,       R"({"playing":true,"position":12.500})" },
        { true,  59.9996,    R"({"playing":true,"position":60.000})" },
        { true,  1234.56789, R"({"playing":true,"position":1234.568})" },
        { false, -0.0004,    R"({"playing":false,"position":-0.000})" },
        { true,  -3.25,      R"({"playing":true,"position":-3.250})" },
    };

    for (const auto& c : cases)
    {
        server.setTransport (c.playing, c.seconds);
        EXPECT_EQ (exchange ("GET /position HTTP/1.1\r\n\r\n"), jsonReply (c.body)) << c.body;
    }
}

TEST_F (Server, DiscoveryFollowsTheStreamFormat)
{
    // The format is changed while the server is running, and the next request must already show
    // it.
    server.setFormat ({ 32000, 1, 64 });
    const std::string body = R"({"service":"ovm-sparrow","version":"0.2.0","webrtc":true,"protocol":2,)"
                             R"("stream":"/stream","format":{"sampleRate":32000,"channels":1,"bitrate":64}})";
    // Checks the expected text itself. It is one byte shorter than the default body, since 64 has
    // one digit fewer than 320, so the Content-Length in the reply has to follow the format as
    // well.
    EXPECT_EQ (body.size(), 145u);
    EXPECT_EQ (exchange ("GET /discover HTTP/1.1\r\n\r\n"), jsonReply (body));
}

TEST_F (Server, StreamRequestsBecomeListenersAfterTheirWholeHeader)
{
    TestClient a, b;
    ASSERT_TRUE (a.connect());
    a.send ("GET /stream HTTP/1.1\r\n\r\n");
    EXPECT_EQ (a.readHeader(), kStreamHeader);
    // The header can arrive before the connection has joined the list, so the count is polled and
    // not read once.
    EXPECT_TRUE (eventually ([&] { return listeners.count() == 1; }));

    ASSERT_TRUE (b.connect());
    b.send ("GET /stream.mp3 HTTP/1.1\r\nIcy-MetaData: 1\r\n\r\n");
    EXPECT_EQ (b.readHeader(), kStreamHeader);
    EXPECT_TRUE (eventually ([&] { return listeners.count() == 2; }));

    // The listener stays open and receives nothing from the server thread.
    bool closed = false;
    // Waits 200 ms for bytes that must not come: nobody streams here, so anything read would be
    // left over from the reply.
    EXPECT_EQ (a.readAll (200, &closed), "");
    EXPECT_FALSE (closed);

    EXPECT_EQ (exchange ("GET / HTTP/1.1\r\n\r\n"), statusReply ("2"));

    // Applies to listeners that join from now on. The two already connected have had their header
    // with 320 in it.
    server.setFormat ({ 48000, 2, 128 });
    TestClient c;
    ASSERT_TRUE (c.connect());
    c.send ("GET /stream HTTP/1.1\r\n\r\n");
    auto expected = kStreamHeader;
    // The 11 characters replaced are exactly "icy-br: 320", and the rest of the header must stay
    // the same.
    expected.replace (expected.find ("icy-br: 320"), 11, "icy-br: 128");
    EXPECT_EQ (c.readHeader(), expected);

    // Stopping also closes the listeners' connections, which the first client sees as an end
    // without any bytes. TearDown() calls stop() again afterwards, so a second call must do no
    // harm.
    server.stop();
    EXPECT_EQ (listeners.count(), 0);
    EXPECT_EQ (server.getPort(), 0);
    EXPECT_EQ (a.readAll (1000, &closed), "");
    EXPECT_TRUE (closed);
}

// Each peer goes away right after sending, so the server may find the connection gone while it
// reads, replies or adds a listener. The ordinary request at the end shows that it still serves.
TEST_F (Server, APeerThatClosesEarlyDisturbsNothing)
{
    for (const auto* request : { "GET /discover HTTP/1.1\r\n\r\n", "GET /stream HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n" })
    {
        TestClient c;
        ASSERT_TRUE (c.connect());
        c.send (request);
        c.reset();
    }

    EXPECT_EQ (exchange ("GET /discover HTTP/1.1\r\n\r\n"), kDiscover);
}

//==============================================================================
// Request reading on its own, over a connected pair of sockets.
namespace
{
struct Reading : ::testing::Test
{
    Listeners listeners;
    HttpServer server { listeners, nullptr }; // never started: only its reading code is used
    // Plays the server's part of the connection: port 0 lets the system pick a free one, so this
    // fixture does not compete for port 3000.
    juce::StreamingSocket listener;
    std::unique_ptr<juce::StreamingSocket> accepted;
    TestClient client;

    // Connecting and accepting can happen one after the other on one thread because the system
    // completes the connection in the listener's queue. Tests call this again whenever they need
    // an unused pair of sockets.
    void SetUp() override
    {
        ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
        ASSERT_TRUE (client.connect (listener.getBoundPort()));
        // The accepted socket is handed over as a raw pointer that the caller must delete, so it
        // goes straight into the unique_ptr, which also drops the one from the round before.
        accepted.reset (listener.waitForNextConnection());
        ASSERT_NE (accepted, nullptr);
    }

    // Sends everything before reading anything, on the same thread, so the bytes must fit in the
    // socket buffers. With closeAfter the sending side is closed, and a request that promises more
    // than it sends ends at once and not at the deadline.
    std::unique_ptr<HttpRequest> read (const std::string& bytes, bool closeAfter = true, int deadlineMs = 3000)
    {
        client.send (bytes);

        if (closeAfter)
            client.shutdownWrite();

        return server.readRequest (*accepted, deadlineMs);
    }
};
} // namespace

TEST_F (Reading, BodyRules)
{
    const std::string offer = "POST /webrtc/offer HTTP/1.1\r\n";

    // The length is reported as parsed even where no body is read: -5 stays -5, and a path or
    // method that takes no body still shows 3. A number too large for an int becomes INT_MAX. The
    // length counts bytes, so the two bytes of "\xc3\xa9" and the "t" make 3. The body is kept as
    // text and ends at its first zero byte, so "ab\0d" is read as "ab".
    const struct { const char* name; std::string request; std::string body; int contentLength; } cases[] = {
        { "plain",                 offer + "Content-Length: 5\r\n\r\nv=0\r\nmore", "v=0\r\n", 5 },
        { "mixed case name",       offer + "cOnTeNt-LeNgTh: 3\r\n\r\nabcdef", "abc", 3 },
        { "white space around",    offer + "Content-Length:   4  \r\n\r\nabcdef", "abcd", 4 },
        { "space before colon",    offer + "Content-Length : 3\r\n\r\nabc", "", 0 },
        { "last one counts",       offer + "Content-Length: 2\r\nContent-Length: 4\r\n\r\nabcdef", "abcd", 4 },
        { "zero",                  offer + "Content-Length: 0\r\n\r\nabc", "", 0 },
        { "none",                  offer + "\r\nabc", "", 0 },
        { "not a number",          offer + "Content-Length: abc\r\n\r\nabc", "", 0 },
        { "digits then junk",      offer + "Content-Length: 2x\r\n\r\nabc", "ab", 2 },
        { "negative",              offer + "Content-Length: -5\r\n\r\nabc", "", -5 },
        { "plus sign",             offer + "Content-Length: +3\r\n\r\nabcd", "abc", 3 },
        { "huge number",           offer + "Content-Length: 99999999999999999999\r\n\r\nab", "ab", INT_MAX },
        { "zero byte first",       offer + "Content-Length: 3\r\n\r\n" + std::string ("\0bc", 3), "", 3 },
        { "zero byte inside",      offer + "Content-Length: 4\r\n\r\n" + std::string ("ab\0d", 4), "ab", 4 },
        { "peer closes early",     offer + "Content-Length: 10\r\n\r\nabc", "abc", 10 },
        { "GET of the offer",      "GET /webrtc/offer HTTP/1.1\r\n\r\n", "", 0 },
        { "other paths: no body",  "POST /discover HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "", 3 },
        { "OPTIONS: no body",      "OPTIONS /webrtc/offer HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "", 3 },
        { "UTF-8 body",            offer + "Content-Length: 3\r\n\r\n\xc3\xa9t!", "\xc3\xa9t", 3 },
        { "WHEP offer",            "POST /whep HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcd", "abc", 3 },
        { "WHEP session update",   "PATCH /whep/ab HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcd", "abc", 3 },
        { "WHEP DELETE: no body",  "DELETE /whep/ab HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "", 3 },
        { "GET of WHEP: no body",  "GET /whep HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "", 3 },
        { "WHEP offer too large",  "POST /whep HTTP/1.1\r\nContent-Length: 65537\r\n\r\nabc", "", 65537 },
    };

    for (const auto& c : cases)
    {
        // A request leaves its connection half-closed and perhaps with unread bytes, so every case
        // starts on a new pair. TearDown() is the framework's empty one here, which is why the
        // sockets are closed by hand below.
        SetUp();
        const auto r = read (c.request);
        EXPECT_EQ (r->getBody().toStdString(), c.body) << c.name;
        EXPECT_EQ (r->getContentLength(), c.contentLength) << c.name;
        TearDown();
        accepted.reset();
        client.close();
        listener.close();
    }
}

// An offer to this route that is too long is cut and still read, whereas the WHEP case in
// BodyRules gets no body at all for one byte over. The length is reported as sent, 100000.
TEST_F (Reading, ABodyIsCutAt65536Bytes)
{
    std::string body (100000, 'a');
    // A running alphabet shows a lost or repeated piece, which a body of equal letters would hide.
    // The last byte kept, at index 65535, is a 'p', as 65535 % 26 is 15.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char) ('a' + i % 26);

    // Sent from a second thread because 100000 bytes may not fit in the socket buffers, and a send
    // that waits for room would then keep the test from ever reaching readRequest().
    auto sender = std::async (std::launch::async, [&]
    {
        return client.send ("POST /webrtc/offer HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body);
    });

    const auto r = server.readRequest (*accepted);
    EXPECT_EQ (r->getContentLength(), 100000);
    EXPECT_EQ (r->getBody().toStdString(), body.substr (0, 65536));
    client.close(); // the rest is never read
    // The sender uses the body and the client by reference, so it must have finished before they
    // go.
    sender.wait();
}

TEST_F (Reading, LineRules)
{
    // A line ending takes at most one CR with it, so "/a\r\r\n" leaves "/a\r". Bytes above 127 are
    // read as one character each: 0xE9 becomes the character whose UTF-8 form is C3 A9. Only a
    // space separates words, so with a tab the method is "GET\t/a" and the path is what follows
    // the next space.
    const struct { const char* name; std::string request; std::string method, path; } cases[] = {
        { "CR LF",                    "GET /a HTTP/1.1\r\n\r\n", "GET", "/a" },
        { "LF alone",                 "GET /a HTTP/1.1\n\n", "GET", "/a" },
        { "lone CR stays",            "GET /a\rb HTTP/1.1\r\n\r\n", "GET", "/a\rb" },
        { "only one CR is dropped",   "GET /a\r\r\n\r\n", "GET", "/a\r" },
        { "leading space",            " GET /a\r\n\r\n", "", "GET" },
        { "Latin-1 bytes",            "GET /\xe9\xff HTTP/1.1\r\n\r\n", "GET", "/\xc3\xa9\xc3\xbf" },
        { "zero byte ends the text",  std::string ("GET /ab\0cd HTTP/1.1\r\n\r\n", 22), "GET", "/ab" },
        { "tab is not a separator",   "GET\t/a HTTP/1.1\r\n\r\n", "GET\t/a", "HTTP/1.1" },
        { "closed without newline",   "GET /partial", "GET", "/partial" },
    };

    for (const auto& c : cases)
    {
        SetUp();
        const auto r = read (c.request);
        EXPECT_EQ (r->getMethod().toStdString(), c.method) << c.name;
        EXPECT_EQ (r->getPath().toStdString(), c.path) << c.name;
        TearDown();
        accepted.reset();
        client.close();
        listener.close();
    }
}

TEST_F (Reading, LinesAreSplitAt2047Bytes)
{
    // 2047 bytes of request line; the rest of the line is read as a header
    // line, and the offer route still finds its content length afterwards.
    const std::string path = "/webrtc/offer";
    // "POST ", the 13 bytes of path and one space make 19, so 2028 more fill the line to exactly
    // 2047.
    const std::string first = "POST " + path + " " + std::string (2047 - 6 - path.size(), 'v');
    ASSERT_EQ (first.size(), 2047u);
    // "TAIL" becomes a line of its own without a colon. It must neither end the header block nor
    // hide the Content-Length after it.
    const auto r = read (first + "TAIL\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ (r->getMethod(), "POST");
    EXPECT_EQ (r->getPath().toStdString(), path);
    EXPECT_EQ (r->getBody(), "ok");

    // A path longer than a line is cut at the line's end.
    SetUp();
    const auto r2 = read ("GET /" + std::string (3000, 'p') + " HTTP/1.1\r\n\r\n");
    // "GET " takes 4 of the 2047 bytes, which leaves 2043 characters of path: the slash and 2042
    // of the 3000 letters.
    EXPECT_EQ (r2->getPath().length(), 2047 - 4);
}

TEST_F (Reading, ARequestReadsTheSameHoweverItIsCutIntoSegments)
{
    // The body arrives glued to the header block, and one more byte follows it
    // as the start of a next request would: it belongs to neither.
    const std::string request = "POST /webrtc/offer HTTP/1.1\r\nContent-Type: application/sdp\r\n"
                                "Content-Length: 5\r\n\r\nv=0\r\nG";

    // Used for both ways of sending, so the two results are held to the same values. The body must
    // stop before the "G".
    const auto check = [] (const HttpRequest& r, const char* how)
    {
        EXPECT_EQ (r.getMethod(), "POST") << how;
        EXPECT_EQ (r.getPath(), "/webrtc/offer") << how;
        EXPECT_EQ (r.getContentType(), "application/sdp") << how;
        EXPECT_EQ (r.getContentLength(), 5) << how;
        EXPECT_EQ (r.getBody(), "v=0\r\n") << how;
        EXPECT_FALSE (r.hasFailed()) << how;
    };

    // One segment, the peer still open: nothing waits for more than was sent.
    const auto t0 = Clock::now();
    check (*read (request, false), "in one segment");
    // The read was allowed 3000 ms and the peer did not close, so returning within 1000 shows that
    // the read ended because the body was complete.
    EXPECT_LT (msSince (t0), 1000);

    // A byte per segment, each sent on its own.
    SetUp();
    const int one = 1;
    // Without this the system may gather small sends into larger segments, and the server would
    // not see the request byte by byte.
    ASSERT_EQ (::setsockopt (client.handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one)), 0);

    auto sender = std::async (std::launch::async, [&]
    {
        for (char c : request)
        {
            client.send (std::string (1, c));
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    const auto r = server.readRequest (*accepted);
    // The request is complete one byte before the sender is done, as the "G" is still to come, so
    // the sender is awaited before its client is used any further.
    sender.wait();
    check (*r, "a byte at a time");
}

// The peer keeps its connection open and silent after 4 of the 10 bytes, so nothing but the
// deadline can end the read. The lower time bound shows that it waited, the upper one that it did
// not wait much longer.
TEST_F (Reading, ADeadlineEndsTheRequestAsAFailedRead)
{
    // Headers that never end, and a body that never comes: at the deadline the
    // request is taken as read so far.
    client.send ("POST /webrtc/offer HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    const auto t0 = Clock::now();
    const auto r = server.readRequest (*accepted, 300);
    const int took = msSince (t0);
    EXPECT_EQ (r->getPath(), "/webrtc/offer");
    EXPECT_EQ (r->getBody(), "abcd");
    EXPECT_GE (took, 250);
    EXPECT_LT (took, 1500);
}

//==============================================================================
TEST_F (Server, SlowPeersAreCutOffAndHoldNobodyUp)
{
    const auto t0 = Clock::now();

    // Four ways to be slow: no bytes at all, one byte at a time, header lines without end, and a
    // body that stops after 3 of its 1000 bytes.
    TestClient silent, trickle, endless, shortBody;
    ASSERT_TRUE (silent.connect());
    ASSERT_TRUE (trickle.connect());
    ASSERT_TRUE (endless.connect());
    ASSERT_TRUE (shortBody.connect());
    shortBody.send ("POST /webrtc/offer HTTP/1.1\r\nContent-Length: 1000\r\n\r\nv=0");

    std::atomic<bool> stopFeeding { false };
    // From here until the join only EXPECT is used. An ASSERT would leave the function early, and
    // destroying a thread that has not been joined ends the whole process.
    std::thread feeder ([&]
    {
        const std::string request = "GET /discover HTTP/1.1\r\n";
        size_t i = 0;

        endless.send (request);

        while (! stopFeeding)
        {
            // The 24 bytes of the request line take about 2.4 s at one every 100 ms, and the blank
            // line never follows. What the deadline cuts off is therefore a header block whose
            // path is already known.
            if (i < request.size())
                trickle.send (std::string (1, request[i++]));

            endless.send ("X-Header: " + std::to_string (i) + "\r\n");
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    });

    // Meanwhile everybody else is served at once.
    for (int i = 0; i < 5; ++i)
    {
        const auto t1 = Clock::now();
        EXPECT_EQ (exchange ("GET /discover HTTP/1.1\r\n\r\n"), kDiscover);
        EXPECT_LT (msSince (t1), 1000);
    }

    // At the deadline each slow request is routed with what was read.
    bool closed = false;
    // Nothing was read from this peer, so its path is empty and it gets the status page.
    EXPECT_EQ (silent.readAll (6000, &closed), kStatus);
    EXPECT_TRUE (closed);
    EXPECT_EQ (shortBody.readAll (6000, &closed), kUnavailable);
    EXPECT_TRUE (closed);
    EXPECT_EQ (trickle.readAll (6000, &closed), kDiscover);
    EXPECT_TRUE (closed);
    EXPECT_EQ (endless.readAll (6000, &closed), kDiscover);
    EXPECT_TRUE (closed);

    // All four peers together must take about one deadline. Had they been served one after
    // another, the deadlines would have added up.
    const int took = msSince (t0);
    EXPECT_GE (took, HttpServer::requestDeadlineMs - 100);
    EXPECT_LT (took, HttpServer::requestDeadlineMs + 1500);

    stopFeeding = true;
    feeder.join();
}

TEST_F (Server, ManySilentPeersAreAllAnsweredAndTheServerRecovers)
{
    // Held by pointer, so clients stay where they are while the vector grows.
    std::vector<std::unique_ptr<TestClient>> silent;

    // Four more than maxConnections, so that some may have to wait until others are finished.
    for (int i = 0; i < HttpServer::maxConnections + 4; ++i)
    {
        silent.push_back (std::make_unique<TestClient>());
        ASSERT_TRUE (silent.back()->connect());
    }

    for (auto& c : silent)
    {
        // Three deadlines and 2 s leave room for connections whose own time only starts once an
        // earlier one has ended.
        EXPECT_EQ (c->readAll (3 * HttpServer::requestDeadlineMs + 2000), kStatus);
        c->close();
    }

    EXPECT_EQ (exchange ("GET /discover HTTP/1.1\r\n\r\n"), kDiscover);
}

TEST_F (Server, StopIsBoundedWhileConnectionsAreBeingServed)
{
    TestClient silent, partial, listener;
    ASSERT_TRUE (silent.connect());
    ASSERT_TRUE (partial.connect());
    // Promises 100 bytes and sends 2, which keeps a worker waiting for the rest when stop() is
    // called.
    partial.send ("POST /webrtc/offer HTTP/1.1\r\nContent-Length: 100\r\n\r\nv=");
    ASSERT_TRUE (listener.connect());
    listener.send ("GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_TRUE (eventually ([&] { return listeners.count() == 1; }));

    // Connections are taken in order: once the partial request is read to its
    // last byte sent, both workers wait inside their reads.
    ASSERT_TRUE (eventually ([&] { return unreadByServer (partial) == 0; }));

    const auto t0 = Clock::now();
    server.stop();
    const int took = msSince (t0);
    std::cout << "[ measured ] stop while serving: " << took << " ms" << std::endl;

    // stop() has to break into the waiting reads, as neither peer will send anything more.
    EXPECT_LT (took, 1500);
    EXPECT_FALSE (server.isThreadRunning());
    EXPECT_EQ (listeners.count(), 0);
    EXPECT_EQ (server.getPort(), 0);

    bool closed = false;
    silent.readAll (1000, &closed);
    // Only the close is checked. What an interrupted request is answered, if anything, is left
    // open.
    EXPECT_TRUE (closed);
    partial.readAll (1000, &closed);
    EXPECT_TRUE (closed);

    // The port is free again and a new start serves it.
    ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    // The same server object must be usable after a stop. TearDown() stops this second run.
    EXPECT_EQ (exchange ("GET /discover HTTP/1.1\r\n\r\n"), kDiscover);
}

// The port reads 0 before any start just as it does after a stop, so 0 can be taken to mean "not
// listening".
TEST (ServerStop, StopWithoutStartIsHarmless)
{
    Listeners listeners;
    HttpServer server { listeners, nullptr };
    server.stop();
    server.stop();
    EXPECT_EQ (server.getPort(), 0);
    EXPECT_FALSE (server.isThreadRunning());
}

TEST (ServerFailures, AThrowingHandlerIsCountedAndTheServerServesOn)
{
    Listeners listeners;
    HttpServer server { listeners, nullptr };
    // Does without the Server fixture, which starts its server in SetUp(), because the route is
    // added before the start.
    TestSeams::routesOf (server).add ({ {}, "/fails", HttpRoutes::Paths::exact, 0, {}, [] (HttpRoutes::Exchange&)
    {
        // The exception has to be caught on the worker, since one that leaves a thread's function
        // ends the whole process.
        throw std::runtime_error ("a handler that fails");
    } });
    ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    EXPECT_EQ (server.getFailureCount(), 0);

    for (int i = 1; i <= 3; ++i)
    {
        // The connection goes with the failed worker, without a reply.
        TestClient c;
        ASSERT_TRUE (c.connect());
        c.send ("GET /fails HTTP/1.1\r\n\r\n");
        bool closed = false;
        EXPECT_EQ (c.readAll (3000, &closed), "");
        EXPECT_TRUE (closed);
        // The client may notice the close before the failure has been counted, hence the polling.
        // The count adds up over the rounds, so after round i it is i.
        EXPECT_TRUE (eventually ([&] { return server.getFailureCount() == i; })) << i;
        // A normal request after every failure shows that no failed worker has used up a place for
        // good.
        EXPECT_EQ (exchange ("GET /discover HTTP/1.1\r\n\r\n"), kDiscover) << i;
    }

    EXPECT_EQ (server.getFailureCount(), 3);
    server.stop();
}

TEST_F (Server, PlayersThatSayNothingOfAPageGetTodaysBytes)
{
    // What players send (the phone app by address, VLC, ffplay, a LAN page's
    // <audio> and fetch()): the check of where a request comes from lets
    // each through to today's reply, byte for byte.
    const char* const heads[] = {
        "",
        "Host: 10.77.0.1:3000\r\nUser-Agent: VORNA/2 CFNetwork\r\nAccept: */*\r\n",
        "Host: 127.0.0.1:3000\r\nUser-Agent: VLC/3.0.18 LibVLC/3.0.18\r\nRange: bytes=0-\r\nIcy-MetaData: 1\r\n",
        "Host: studio.local:3000\r\nUser-Agent: Lavf/59.27.100\r\nAccept: */*\r\nIcy-MetaData: 1\r\n",
        "Host: 10.77.0.1:3000\r\nReferer: http://10.77.0.1:3000/listen\r\nSec-Fetch-Site: same-origin\r\n",
        "Host: 10.77.0.1:3000\r\nOrigin: http://192.168.1.20:8080\r\nSec-Fetch-Site: cross-site\r\n",
    };

    // The players stay connected to the end of the test, so the listener count grows by one for
    // each head and always equals the size of this vector.
    std::vector<std::unique_ptr<TestClient>> players;

    for (const auto* head : heads)
    {
        auto& client = *players.emplace_back (std::make_unique<TestClient>());
        ASSERT_TRUE (client.connect());
        // The head goes between the request line and the blank line. An empty one gives a request
        // without any header.
        client.send (std::string ("GET /stream HTTP/1.1\r\n") + head + "\r\n");
        EXPECT_EQ (client.readHeader(), kStreamHeader) << head;
        EXPECT_TRUE (eventually ([&] { return listeners.count() == (int) players.size(); })) << head;

        server.setTransport (true, 12.5);
        EXPECT_EQ (exchange (std::string ("GET /position HTTP/1.1\r\n") + head + "\r\n"),
                   jsonReply (R"({"playing":true,"position":12.500})")) << head;
        EXPECT_EQ (exchange (std::string ("POST /webrtc/offer HTTP/1.1\r\n") + head + "Content-Length: 3\r\n\r\nabc"),
                   kUnavailable) << head;
    }

    // And a page of a public site, for contrast: refused before any of it.
    EXPECT_EQ (exchange ("GET /stream HTTP/1.1\r\nHost: 10.77.0.1:3000\r\nOrigin: http://public.example\r\n\r\n"),
               OriginGuard::refusalReply().toStdString());
    // The refused page must not have been added to the listeners.
    EXPECT_EQ (listeners.count(), (int) players.size());
}

TEST_F (Server, APublicHostIsRefusedOnEveryRouteAndAnyOtherHostGetsTodaysBytes)
{
    // Every route, the unknown path included: what each answers a request
    // without Host is what it must answer a LAN, loopback or address Host.
    const char* const requests[] = {
        "GET / HTTP/1.1\r\n",
        "GET /index.html HTTP/1.1\r\n",
        "GET /discover HTTP/1.1\r\n",
        "GET /listen HTTP/1.1\r\n",
        "GET /vt323.ttf HTTP/1.1\r\n",
        "GET /position HTTP/1.1\r\n",
        "GET /favicon.ico HTTP/1.1\r\n",
        "DELETE /whep/0123abcd HTTP/1.1\r\n",
        "POST /webrtc/offer HTTP/1.1\r\nContent-Length: 3\r\n",
    };

    // Names with a dot count as public unless they end in .local, with capitals and a final dot
    // making no difference. Names without a dot, addresses and an empty Host are let through.
    // "10.77.0.1.nip.example" begins like an address but is a name, so it is refused.
    const struct
    {
        const char* host;
        bool publicSite;
    } hosts[] = {
        { "Host: 10.77.0.1:3000\r\n", false },
        { "Host: 192.168.1.20\r\n", false },
        { "Host: 8.8.8.8:3000\r\n", false }, // an address: a page that names it says so in its Origin
        { "Host: 127.0.0.1:3000\r\n", false },
        { "Host: [::1]:3000\r\n", false },
        { "Host: [fe80::1]\r\n", false },
        { "Host: localhost:3000\r\n", false },
        { "Host: studio\r\n", false },
        { "Host: Studio.Local.:3000\r\n", false },
        { "Host:\r\n", false }, // names no server, as HTTP/1.0's missing one
        { "Host: evil.example\r\n", true },
        { "Host: rebound.example.com:3000\r\n", true },
        { "Host: REBOUND.EXAMPLE.COM.\r\n", true },
        { "Host: studio.fritz.box\r\n", true }, // a dotted LAN name cannot be told from a rebound one
        { "Host: 10.77.0.1.nip.example\r\n", true },
    };

    for (const auto* request : requests)
    {
        const std::string line (request);
        // Only the offer announces a body, and it must be sent in full, or the server would wait
        // for it until the deadline.
        const auto body = line.find ("Content-Length: 3") != std::string::npos ? std::string ("abc") : std::string();
        const auto without = exchange (line + "\r\n" + body);
        // Makes sure there was a reply at all. Otherwise two empty strings would compare equal
        // below and the test would pass without having shown anything.
        ASSERT_EQ (without.substr (0, 9), "HTTP/1.1 ") << line;

        for (const auto& h : hosts)
        {
            const auto reply = exchange (line + h.host + "\r\n" + body);
            // The reply without Host is the measure, so this test needs no expected text for each
            // route: 9 requests with 15 hosts give 135 comparisons.
            EXPECT_EQ (reply, h.publicSite ? OriginGuard::refusalReply().toStdString() : without) << line << h.host;
        }
    }

    // A browser's preflight asks nothing of the service and lets nothing be
    // read: answered as ever, as on the guarded routes.
    EXPECT_EQ (exchange ("OPTIONS /discover HTTP/1.1\r\nHost: rebound.example.com\r\n\r\n"), kCors);
    EXPECT_EQ (listeners.count(), 0);
}

TEST_F (Server, InPrivateModeTheKeyLetsAPublicHostIn)
{
    // The key is the permission: a producer who reaches the machine by a
    // public name of their own, and carries the key, is served.
    const std::string key = "00112233445566778899aabbccddeeff";
    // Switched on while the server is running. The fixture's server is new for each test, so
    // nothing has to be switched back.
    server.setPrivateAccess (true, key);

    for (const auto* path : { "/discover", "/", "/position" })
    {
        const auto keyed = std::string ("GET ") + path + " HTTP/1.1\r\nAuthorization: Bearer " + key + "\r\n";
        // The measure carries the key as well and only leaves out Host, so the comparison below
        // differs in that one line.
        const auto without = exchange (keyed + "\r\n");
        ASSERT_EQ (without.substr (0, 9), "HTTP/1.1 ") << path;
        EXPECT_EQ (exchange (keyed + "Host: studio.example.com\r\n\r\n"), without) << path;
        // The same Host without the key gets the ordinary refusal, which shows that it was the key
        // that let the request above through.
        EXPECT_EQ (exchange (std::string ("GET ") + path + " HTTP/1.1\r\nHost: studio.example.com\r\n\r\n"),
                   OriginGuard::refusalReply().toStdString()) << path << " without the key";
    }
}
