// Private listening on the wire: every route that lets a request listen, mute
// the speakers or follow the session, with no key, a wrong one, the key in the
// Authorization header and in the query; malformed keys; what the open routes
// say; and a new key or the mode turned on dropping whoever got in without it.

#include "private/AccessKey.h"
#include "http/server/HttpServer.h"
#include "fanout/Listeners.h"
#include "../support/TestClient.h"

#include <gtest/gtest.h>

#include <functional>

using namespace test_client;

namespace
{
// Has letters in it, so its upper-case form is a different text, and starts with 0, which is %30
// when percent-encoded; the malformed cases below rely on both.
const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kWrong = "00112233445566778899aabbccddeefe"; // the last byte differs

// Compared with the whole reply byte for byte, so the order of the headers counts too. The length
// covers the text and its newline, 26 + 1; a change of wording must change it as well.
const std::string kRefusal = "HTTP/1.1 401 Unauthorized\r\n"
                             "Content-Type: text/plain\r\n"
                             "Content-Length: 27\r\n"
                             "Connection: close\r\n"
                             "Access-Control-Allow-Origin: *\r\n"
                             "\r\n"
                             "A key is needed to listen.\n";

// The WHEP routes add the Bearer challenge and name it in Access-Control-Expose-Headers, because a
// script on another origin could not read that header otherwise. The body is the same 27 bytes.
const std::string kWhepRefusal = "HTTP/1.1 401 Unauthorized\r\n"
                                 "WWW-Authenticate: Bearer\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: 27\r\n"
                                 "Connection: close\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Expose-Headers: WWW-Authenticate\r\n"
                                 "\r\n"
                                 "A key is needed to listen.\n";

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: 10\r\n"
                              "Connection: close\r\n"
                              "\r\n"
                              "Not Found\n";

// Runs the condition on the calling thread, perhaps hundreds of times, so it must have no side
// effects.
bool eventually (const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto t0 = Clock::now();

    while (msSince (t0) < timeoutMs)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a timeout of 0 still gets one check.
    return condition();
}

// GoogleTest builds a new one for each test, so no listener or key carries over. The nullptr
// leaves out the WebRTC engine, so an offer that passes the key check ends in 503 instead of an
// answer.
struct PrivateServer : ::testing::Test
{
    // Declared before the server, which is given a reference to it: members are destroyed in
    // reverse order, so this outlives the server.
    Listeners listeners;
    HttpServer server { listeners, nullptr };

    void SetUp() override
    {
        // The key is set before the start, so no request can be answered while the mode is still
        // off. A failed ASSERT here skips the test's body, but TearDown still runs.
        server.setPrivateAccess (true, kKey);
        ASSERT_TRUE (server.isPrivate());
        ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override { server.stop(); }

    /** The whole reply to one request, with the listener count checked while
        the connection is still open: a refused request must never count. */
    std::string exchange (const std::string& request, int* countWhileOpen = nullptr)
    {
        TestClient c;
        EXPECT_TRUE (c.connect());
        EXPECT_TRUE (c.send (request));
        const auto head = c.readHeader();

        if (countWhileOpen != nullptr)
        {
            // Gives a request let in by mistake the time to be added, so that a count of 0 means
            // refused and not merely early. The client is still in scope, so its connection is
            // open.
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            *countWhileOpen = listeners.count();
        }

        // For a stream the caller gets the head alone. The client goes away on return, but its
        // listener can stay counted until something is sent or closeAll is called.
        if (head.find ("audio/mpeg") != std::string::npos)
            return head; // a stream never ends by itself

        return head + c.readAll (3000);
    }
};

// One guarded route and what it answers on either side of the key check. A 503 or a 404 can still
// mean admitted: the request got past the key and failed for a later reason.
struct Route
{
    const char* name;
    std::string method, path, extraHeaders, body;
    bool whep;
    const char* admittedStatus; // the route's own reply once the key is right (no WebRTC engine here)
};

const Route kRoutes[] = {
    { "stream",       "GET",    "/stream",      "", "", false, "HTTP/1.1 200 OK" },
    { "stream.mp3",   "GET",    "/stream.mp3",  "", "", false, "HTTP/1.1 200 OK" },
    { "offer",        "POST",   "/webrtc/offer", "Content-Type: application/sdp\r\n", "v=0\r\n", false, "HTTP/1.1 503" },
    { "whep offer",   "POST",   "/whep",        "Content-Type: application/sdp\r\n", "v=0\r\n", true, "HTTP/1.1 503" },
    { "whep patch",   "PATCH",  "/whep/abc",    "Content-Type: application/trickle-ice-sdpfrag\r\n", "a=x\r\n", true, "HTTP/1.1 4" },
    { "whep delete",  "DELETE", "/whep/abc",    "", "", true, "HTTP/1.1 404" },
    { "position",     "GET",    "/position",    "", "", false, "HTTP/1.1 200 OK" },
};

// Writes the request by hand so that the key can go in either place. The query is added as it
// stands and must bring its own '?'. For the offer route the body is v=0 and CRLF, which gives
// Content-Length: 5; a route without a body gets no such header.
std::string request (const Route& r, const std::string& query, const std::string& authorization)
{
    std::string text = r.method + " " + r.path + query + " HTTP/1.1\r\n" + r.extraHeaders;

    if (! authorization.empty())
        text += "Authorization: " + authorization + "\r\n";

    if (! r.body.empty())
        text += "Content-Length: " + std::to_string (r.body.size()) + "\r\n";

    return text + "\r\n" + r.body;
}
} // namespace

TEST_F (PrivateServer, EveryGuardedRouteNeedsTheKeyInTheHeaderOrTheQuery)
{
    struct Presented
    {
        const char* name;
        std::string query, authorization;
        bool admitted;
    };

    const Presented presented[] = {
        { "no key",        "",                "",                  false },
        { "wrong key",     "?key=" + kWrong,  "",                  false },
        { "wrong bearer",  "",                "Bearer " + kWrong,  false },
        { "header key",    "",                "Bearer " + kKey,    true },
        { "query key",     "?key=" + kKey,    "",                  true },
    };

    for (const auto& route : kRoutes)
    {
        for (const auto& p : presented)
        {
            SCOPED_TRACE (std::string (route.name) + ", " + p.name);
            int countWhileOpen = -1;
            const auto reply = exchange (request (route, p.query, p.authorization), &countWhileOpen);

            if (p.admitted)
            {
                // rfind with position 0 can match at the start alone, so this asks whether the
                // reply begins with the status.
                EXPECT_EQ (reply.rfind (route.admittedStatus, 0), 0u) << reply;
            }
            else
            {
                EXPECT_EQ (reply, route.whep ? kWhepRefusal : kRefusal);
                EXPECT_EQ (countWhileOpen, 0) << "a refused request is never a listener, so it never mutes";
            }

            EXPECT_EQ (reply.find (kKey), std::string::npos) << "the key is never echoed";
            EXPECT_EQ (reply.find (kWrong), std::string::npos) << "nor what was presented";

            // Nothing feeds the fan-out here, which is what would notice a
            // listener gone; the next case starts from none.
            listeners.closeAll();
        }
    }
}

TEST_F (PrivateServer, AnAdmittedStreamCountsAsAListenerUntilItGoes)
{
    TestClient c;
    ASSERT_TRUE (c.connect());
    ASSERT_TRUE (c.send ("GET /stream?key=" + kKey + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ (c.readHeader().rfind ("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n", 0), 0u);
    EXPECT_TRUE (eventually ([this] { return listeners.count() == 1; }));
    c.close();
}

TEST_F (PrivateServer, MalformedKeysAreRefusedAndChangeNothing)
{
    std::string upper = kKey;
    std::transform (upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string escaped;

    for (const char ch : kKey)
    {
        // Room for %, two digits and the closing zero: '0' becomes %30 and 'a' becomes %61. The
        // cast keeps a negative char from printing as more than two digits.
        char hex[4];
        std::snprintf (hex, sizeof (hex), "%%%02x", (unsigned char) ch);
        escaped += hex;
    }

    struct Case
    {
        const char* name;
        std::string query, headers;
    };

    // The rule behind the list: the key comes from one place, once, spelled exactly. Two right
    // copies are refused like a right and a wrong one, so no order of preference between them
    // exists. In the escaped-digit case %30 is the key's own first 0, so decoding the query would
    // give the right key; the refusal shows it is not decoded.
    const Case cases[] = {
        { "bearer without token",    "", "Authorization: Bearer\r\n" },
        { "bearer, two spaces",      "", "Authorization: Bearer  " + kKey + "\r\n" },
        { "another scheme",          "", "Authorization: Basic " + kKey + "\r\n" },
        { "bare token",              "", "Authorization: " + kKey + "\r\n" },
        { "upper-case key",          "", "Authorization: Bearer " + upper + "\r\n" },
        { "one digit long",          "", "Authorization: Bearer " + kKey + "0\r\n" },
        { "one digit short",         "", "Authorization: Bearer " + kKey.substr (1) + "\r\n" },
        { "token and more",          "", "Authorization: Bearer " + kKey + " x\r\n" },
        { "two headers, both right", "", "Authorization: Bearer " + kKey + "\r\nAuthorization: Bearer " + kKey + "\r\n" },
        { "right header, wrong query", "?key=" + kWrong, "Authorization: Bearer " + kKey + "\r\n" },
        { "right query, wrong header", "?key=" + kKey, "Authorization: Bearer " + kWrong + "\r\n" },
        { "repeated key=, both right", "?key=" + kKey + "&key=" + kKey, "" },
        { "repeated key=, one right", "?key=" + kWrong + "&key=" + kKey, "" },
        { "percent-encoded key",     "?key=" + escaped, "" },
        { "one escaped digit",       "?key=%30" + kKey.substr (1), "" },
        { "empty key=",              "?key=", "" },
        { "bare key",                "?key", "" },
        { "upper-case query key",    "?key=" + upper, "" },
        { "key with a tail",         "?key=" + kKey + "x", "" },
        { "another name",            "?Key=" + kKey, "" },
        { "key in the fragment",     "#key=" + kKey, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        int countWhileOpen = -1;
        const auto reply = exchange ("GET /stream" + c.query + " HTTP/1.1\r\n" + c.headers + "\r\n", &countWhileOpen);
        // Either answer will do, as both keep the stream shut; the test does not fix which case
        // gets which.
        const bool refused = reply == kRefusal || reply == kNotFound;
        EXPECT_TRUE (refused) << reply;
        EXPECT_EQ (countWhileOpen, 0);
        // Eight digits are enough to catch a reply that quotes part of a key; the wrong and the
        // upper-case key begin with the same 00112233.
        EXPECT_EQ (reply.find (kKey.substr (0, 8)), std::string::npos);
    }

    // Other parameters beside the key are left alone.
    const auto withOthers = exchange ("GET /stream?t=1&key=" + kKey + "&x HTTP/1.1\r\n\r\n");
    EXPECT_EQ (withOthers.rfind ("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F (PrivateServer, TheOpenRoutesStayOpenAndSayItIsPrivate)
{
    const auto discover = exchange ("GET /discover HTTP/1.1\r\n\r\n");
    EXPECT_NE (discover.find (R"("bitrate":320},"private":true})"), std::string::npos) << discover;

    EXPECT_EQ (exchange ("GET /listen HTTP/1.1\r\n\r\n").rfind ("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ (exchange ("GET /vt323.ttf HTTP/1.1\r\n\r\n").rfind ("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ (exchange ("GET /listen?key=" + kKey + " HTTP/1.1\r\n\r\n"), kNotFound) << "the page takes no query";

    // The status page: open, but its listeners only with the key.
    for (const auto* path : { "/", "/index.html" })
    {
        SCOPED_TRACE (path);
        const auto without = exchange (std::string ("GET ") + path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ (without.rfind ("HTTP/1.1 200 OK", 0), 0u);
        EXPECT_EQ (without.find ("Listeners"), std::string::npos);
        EXPECT_EQ (exchange (std::string ("GET ") + path + "?key=" + kWrong + " HTTP/1.1\r\n\r\n").find ("Listeners"),
                   std::string::npos);
        // Shows that the word searched for above is the page's real wording, so its absence there
        // means something. The count is 0 as this test opens no stream.
        EXPECT_NE (exchange (std::string ("GET ") + path + "?key=" + kKey + " HTTP/1.1\r\n\r\n").find ("Listeners: <strong>0"),
                   std::string::npos);
    }

    // A browser's preflight is answered without a key, and lets the key through.
    const auto preflight = exchange ("OPTIONS /stream HTTP/1.1\r\n\r\n");
    // Browsers send a preflight without credentials, so asking for the key here would block
    // cross-origin requests that carry it in a header. Authorization must be listed by name, or
    // the browser does not send the real request.
    EXPECT_NE (preflight.find ("Access-Control-Allow-Headers: Content-Type, Authorization\r\n"), std::string::npos);
    const auto whepPreflight = exchange ("OPTIONS /whep HTTP/1.1\r\n\r\n");
    EXPECT_EQ (whepPreflight.rfind ("HTTP/1.1 204 No Content", 0), 0u);
    EXPECT_NE (whepPreflight.find ("Access-Control-Allow-Headers: Content-Type, If-Match, Authorization\r\n"), std::string::npos);
}

TEST_F (PrivateServer, ANewKeyDropsEveryListenerAtOnceAndTheOldKeyIsRefused)
{
    TestClient phone;
    ASSERT_TRUE (phone.connect());
    ASSERT_TRUE (phone.send ("GET /stream HTTP/1.1\r\nAuthorization: Bearer " + kKey + "\r\n\r\n"));
    ASSERT_EQ (phone.readHeader().rfind ("HTTP/1.1 200 OK", 0), 0u);
    // Must hold before the key changes, or the count of 0 below would prove nothing.
    ASSERT_TRUE (eventually ([this] { return listeners.count() == 1; }));

    const auto t0 = Clock::now();
    server.setPrivateAccess (true, AccessKey::random().toHex());
    // Read once and not through eventually(): the drop has to happen inside setPrivateAccess, not
    // soon after it.
    EXPECT_EQ (listeners.count(), 0) << "dropped before the call returns";

    bool closed = false;
    phone.readAll (1000, &closed);
    EXPECT_TRUE (closed) << "the phone sees its stream end";
    EXPECT_LT (msSince (t0), 1000);

    EXPECT_EQ (exchange ("GET /stream?key=" + kKey + " HTTP/1.1\r\n\r\n"), kRefusal);
}

// Uses a server of its own because the fixture's is private from the start, and here the first
// listener must get in while the mode is off. Each call to setPrivateAccess builds on the state
// the one before it left.
TEST (PrivateMode, TurningItOnDropsWhoGotInWhileItWasOffAndOffKeepsEveryone)
{
    Listeners listeners;
    HttpServer server { listeners, nullptr };
    const auto key = AccessKey::random();
    ASSERT_TRUE (server.start (3000, { 48000, 2, 320 }));

    TestClient early;
    ASSERT_TRUE (early.connect());
    ASSERT_TRUE (early.send ("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_EQ (early.readHeader().rfind ("HTTP/1.1 200 OK", 0), 0u);
    ASSERT_TRUE (eventually ([&] { return listeners.count() == 1; }));

    server.setPrivateAccess (true, key.toHex());
    EXPECT_EQ (listeners.count(), 0);

    TestClient keyed;
    ASSERT_TRUE (keyed.connect());
    ASSERT_TRUE (keyed.send ("GET /stream?key=" + key.toHex().toStdString() + " HTTP/1.1\r\n\r\n"));
    ASSERT_EQ (keyed.readHeader().rfind ("HTTP/1.1 200 OK", 0), 0u);
    ASSERT_TRUE (eventually ([&] { return listeners.count() == 1; }));

    server.setPrivateAccess (true, key.toHex());
    EXPECT_EQ (listeners.count(), 1) << "the same key again changes nothing";

    server.setPrivateAccess (false, key.toHex());
    EXPECT_EQ (listeners.count(), 1) << "turned off, nobody loses the stream";

    // Off again, the query is part of the path as before: today's 404.
    TestClient after;
    ASSERT_TRUE (after.connect());
    // Even the right key makes no difference: with the mode off the target is matched together
    // with its query, and no route has that name.
    ASSERT_TRUE (after.send ("GET /stream?key=" + key.toHex().toStdString() + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ (after.readHeader() + after.readAll (3000), kNotFound);
    server.stop();
}
