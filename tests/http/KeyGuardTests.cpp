// Private mode's guard, on its own: which routes it closes (and which it leaves
// open), what it takes for the key, what it refuses as a contradiction, and when
// setting a key revokes whoever got in before. Requests are parsed by the
// server's own reader from a socket pair, so they are exactly what a client sent.

#include "http/server/HttpRequest.h"
#include "http/routes/HttpRoutes.h"
#include "http/guards/KeyGuard.h"
#include "http/routes/WhepEndpoint.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
const std::string kKey = "00112233445566778899aabbccddeeff";

/** The key as the server is given it: its hex digits. */
juce::String key (const std::string& hex) { return juce::String (hex); }

/** A request as the server reads it: its head from a socket, then the guard's
    preparation, as the server does before routing. */
struct Request
{
    explicit Request (const std::string& head, const KeyGuard& guard)
    {
        int fds[2] = { -1, -1 };
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ (::write (fds[1], head.data(), head.size()), (ssize_t) head.size());
        ::shutdown (fds[1], SHUT_WR);
        reader = fds[0];
        writer = fds[1];
        // The server's reader never waits: everything is in the pair already.
        ::fcntl (reader, F_SETFL, ::fcntl (reader, F_GETFL) | O_NONBLOCK);
        request = std::make_unique<HttpRequest> (reader, HttpRequest::Limits {});
        EXPECT_TRUE (request->readAvailable()) << head;
        EXPECT_FALSE (request->hasFailed()) << head;
        guard.prepare (*request);
    }

    ~Request()
    {
        ::close (reader);
        ::close (writer);
    }

    int reader = -1, writer = -1;
    std::unique_ptr<HttpRequest> request;
};

std::string get (const std::string& target, const std::string& headers = {}, const std::string& method = "GET")
{
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

std::string bearer (const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

struct Exchange : HttpRoutes::Exchange
{
    explicit Exchange (const HttpRequest& r) : request (r) {}
    const HttpRequest& getRequest() const override { return request; }
    bool send (const void* data, size_t size) override
    {
        sent.append (static_cast<const char*> (data), size);
        return true;
    }
    std::unique_ptr<juce::StreamingSocket> takeConnection() override { return nullptr; }
    bool shouldStop() const override { return false; }
    std::string getRemoteAddress() const override { return "127.0.0.1"; }

    const HttpRequest& request;
    std::string sent;
};

const char* const kReached = "reached";

/** A route for every path the plug-in serves, each answering kReached. */
HttpRoutes everyRoute()
{
    HttpRoutes routes;
    auto add = [&] (const char* path, HttpRoutes::Paths paths = HttpRoutes::Paths::exact)
    {
        HttpRoutes::Route r;
        r.path = path;
        r.paths = paths;
        r.handler = [] (HttpRoutes::Exchange& e) { e.send (juce::String (kReached)); };
        routes.add (r);
    };

    for (const auto* path : { "/stream", "/stream.mp3", "/stream.flac", "/webrtc/offer", "/position", "/",
                              "/index.html", "/discover", "/listen", "/listen.js", "/vt323.ttf" })
        add (path);

    add ("/whep", HttpRoutes::Paths::subtree);
    return routes;
}

/** What the route found for this request sends once the guard is around it. */
std::string serve (const HttpRoutes& routes, const KeyGuard& guard, const std::string& head)
{
    Request r (head, guard);
    const auto* route = routes.find (r.request->getMethod(), r.request->getPath());

    if (route == nullptr)
        return "no route for " + r.request->getPath().toStdString();

    Exchange e (*r.request);
    route->handler (e);
    return e.sent;
}
} // namespace

TEST (KeyGuard, ClosesWhatLetsARequestListenAndLeavesTheRestOpen)
{
    KeyGuard guard;
    auto routes = everyRoute();
    guard.addGuardsTo (routes);

    const std::string refused = KeyGuard::refusalReply().toStdString();
    const std::string whepRefused = KeyGuard::whepRefusalReply().toStdString();
    ASSERT_NE (refused, whepRefused) << "WHEP's refusal names the scheme";

    const struct
    {
        std::string method, target;
        std::string withoutKey; // in private mode
    } cases[] = {
        { "GET", "/stream", refused },
        { "GET", "/stream.mp3", refused },
        { "GET", "/stream.flac", refused },
        { "POST", "/webrtc/offer", refused },
        { "GET", "/position", refused },
        { "POST", "/whep", whepRefused },
        { "DELETE", "/whep/0123abcd", whepRefused },
        { "PATCH", "/whep/0123abcd", whepRefused },
        { "GET", "/", kReached },           // the status page lists nobody, but opens
        { "GET", "/index.html", kReached },
        { "GET", "/discover", kReached },
        { "GET", "/listen", kReached },     // the page itself, with or without the key
        { "GET", "/listen.js", kReached },
        { "GET", "/vt323.ttf", kReached },
    };

    // Off, every route answers as without the guard: nothing is asked.
    for (const auto& c : cases)
        EXPECT_EQ (serve (routes, guard, get (c.target, {}, c.method)), kReached) << c.method << " " << c.target;

    ASSERT_TRUE (guard.set (true, key (kKey)));

    for (const auto& c : cases)
    {
        EXPECT_EQ (serve (routes, guard, get (c.target, {}, c.method)), c.withoutKey) << c.method << " " << c.target;
        EXPECT_EQ (serve (routes, guard, get (c.target, bearer (kKey), c.method)), kReached) << c.method << " " << c.target;
    }

    // The key in the query (what an <audio> element can send) opens the
    // streams, whose path rule must see the bare path to route them at all.
    EXPECT_EQ (serve (routes, guard, get ("/stream?key=" + kKey)), kReached);
    EXPECT_EQ (serve (routes, guard, get ("/stream.flac?key=" + kKey)), kReached);
    EXPECT_EQ (serve (routes, guard, get ("/stream?key=" + kKey.substr (1) + "0")), refused);

    // A browser's preflight never carries the key: it is answered, not refused.
    EXPECT_EQ (serve (routes, guard, get ("/whep", {}, "OPTIONS")), WhepEndpoint::optionsReply (true).toStdString());
}

TEST (KeyGuard, AdmitsTheKeyAndNothingThatContradictsIt)
{
    KeyGuard guard;
    guard.set (true, key (kKey));

    auto flipped = [] (size_t at)
    {
        auto k = kKey;
        k[at] = k[at] == '0' ? '1' : '0';
        return k;
    };

    const struct
    {
        const char* name;
        std::string head;
        bool admitted;
    } cases[] = {
        { "the key as a bearer token", get ("/stream", bearer (kKey)), true },
        { "the scheme in other case", get ("/stream", "Authorization: bearer " + kKey + "\r\n"), true },
        { "the key in the query", get ("/stream?key=" + kKey), true },
        { "the key among other parameters", get ("/stream?a=1&key=" + kKey + "&b=2"), true },
        { "header and query agreeing", get ("/stream?key=" + kKey, bearer (kKey)), true },
        { "nothing", get ("/stream"), false },
        { "the first digit wrong", get ("/stream", bearer (flipped (0))), false },
        { "the last digit wrong", get ("/stream", bearer (flipped (kKey.size() - 1))), false },
        { "a digit wrong in the middle", get ("/stream?key=" + flipped (16)), false },
        { "one digit short", get ("/stream", bearer (kKey.substr (1))), false },
        { "one digit more", get ("/stream", bearer (kKey + "0")), false },
        { "another scheme", get ("/stream", "Authorization: Basic " + kKey + "\r\n"), false },
        { "an empty token", get ("/stream", bearer ("")), false },
        { "the key in capitals", get ("/stream", bearer ("00112233445566778899AABBCCDDEEFF")), false },
        { "two Authorization headers", get ("/stream", bearer (kKey) + bearer (kKey)), false },
        { "two key parameters", get ("/stream?key=" + kKey + "&key=" + kKey), false },
        { "an escaped key", get ("/stream?key=%30" + kKey.substr (1)), false },
        { "the right header, a wrong query", get ("/stream?key=" + flipped (5), bearer (kKey)), false },
        { "a wrong header, the right query", get ("/stream?key=" + kKey, bearer (flipped (5))), false },
    };

    for (const auto& c : cases)
    {
        Request r (c.head, guard);
        EXPECT_EQ (guard.admits (*r.request), c.admitted) << c.name;
        EXPECT_EQ (guard.showsDetailsTo (*r.request), c.admitted) << c.name;
    }

    // A new key: the old one is worth nothing.
    guard.set (true, key (flipped (3)));
    Request old (get ("/stream", bearer (kKey)), guard);
    EXPECT_FALSE (guard.admits (*old.request));

    // Without a key (no random bytes were to be had) nothing gets in, not
    // even a request with nothing where the key would be.
    guard.set (true, juce::String {});
    for (const auto& head : { get ("/stream", bearer (kKey)), get ("/stream", bearer ("")), get ("/stream?key=") })
    {
        Request r (head, guard);
        EXPECT_FALSE (guard.admits (*r.request)) << head;
    }

    // Off, the status page shows its listeners to everyone.
    guard.set (false, key (kKey));
    Request anyone (get ("/"), guard);
    EXPECT_TRUE (guard.showsDetailsTo (*anyone.request));
}

// True means: drop whoever is listening, they may have come in without this key.
TEST (KeyGuard, RevokesWhenTheModeTurnsOnOrTheKeyChanges)
{
    KeyGuard guard;
    EXPECT_FALSE (guard.isPrivate());
    EXPECT_FALSE (guard.set (false, key (kKey))) << "off stays off";
    EXPECT_TRUE (guard.set (true, key (kKey))) << "turned on";
    EXPECT_TRUE (guard.isPrivate());
    EXPECT_FALSE (guard.set (true, key (kKey))) << "the same key again";
    EXPECT_TRUE (guard.set (true, key ("ffeeddccbbaa99887766554433221100"))) << "a new key";
    EXPECT_TRUE (guard.set (true, juce::String {})) << "the key lost";
    EXPECT_FALSE (guard.set (false, key (kKey))) << "turned off: everyone may listen";
    EXPECT_FALSE (guard.isPrivate());
    EXPECT_TRUE (guard.set (true, key (kKey))) << "on again, with the key of before";
}
