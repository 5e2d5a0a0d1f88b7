// Where a request comes from, judged on its own: what a browser on a page of a
// public site sends (Host, Origin, Referer, Sec-Fetch-Site) against what a
// LAN page, the plug-in's own page and a player without a browser send, in the
// open mode and in private mode with and without the key. Requests are parsed
// by the server's own reader from a socket pair, so they are exactly what a
// client sent.

#include "http/guards/KeyGuard.h"
#include "http/guards/OriginGuard.h"
#include "http/routes/HttpRoutes.h"
#include "http/server/HttpRequest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace
{
// A table of header sets is run through three modes, and each row is checked twice from the same
// request text. First the origin check is asked directly through admits(), then the request goes
// through a route table with both guards on it and the bytes sent back are compared. The direct
// call isolates the origin decision, while the table shows which of the two guards answers when
// both could refuse. A last test pins the refusal's exact bytes.
const std::string kKey = "00112233445566778899aabbccddeeff";

/** A request as the server reads it, with KeyGuard's preparation. */
struct Request
{
    // One thread plays both ends, so the whole text is written before anything is read and must
    // fit the socket's buffer. The sending side is then shut down, which puts an end of stream
    // after the last byte. readAvailable() has to report true on its first call, and only then
    // does prepare() get the parsed request.
    Request (const std::string& head, const KeyGuard& keys)
    {
        int fds[2] = { -1, -1 };
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ (::write (fds[1], head.data(), head.size()), (ssize_t) head.size());
        ::shutdown (fds[1], SHUT_WR);
        reader = fds[0];
        writer = fds[1];
        ::fcntl (reader, F_SETFL, ::fcntl (reader, F_GETFL) | O_NONBLOCK);
        request = std::make_unique<HttpRequest> (reader, HttpRequest::Limits {});
        EXPECT_TRUE (request->readAvailable()) << head;
        keys.prepare (*request);
    }

    // Both descriptors belong to this struct. The unique_ptr member and this destructor leave it
    // neither copyable nor movable, so no second object can close them again.
    ~Request()
    {
        ::close (reader);
        ::close (writer);
    }

    int reader = -1, writer = -1;
    std::unique_ptr<HttpRequest> request;
};

// Stands in for a connection and gathers the reply in memory. It keeps a reference to the request,
// so the Request has to outlive it.
struct Exchange : HttpRoutes::Exchange
{
    explicit Exchange (const HttpRequest& r) : request (r) {}
    const HttpRequest& getRequest() const override { return request; }
    // Appends, so a reply sent in several pieces is compared as one string. The handler is never
    // told of a failed send.
    bool send (const void* data, size_t size) override
    {
        sent.append (static_cast<const char*> (data), size);
        return true;
    }
    std::unique_ptr<juce::StreamingSocket> takeConnection() override { return nullptr; }
    bool shouldStop() const override { return false; }
    // The same private address for every case, so verdicts can differ only through the headers and
    // the mode.
    std::string getRemoteAddress() const override { return "10.77.0.2"; }

    const HttpRequest& request;
    std::string sent;
};

// The failure messages print these as numbers: 0, 1 and 2 in this order.
enum class Mode { open, privateWithKey, privateWithoutKey };
enum Verdict { refuse = 0, pass = 1 };

struct Case
{
    const char* what;
    // Each line brings its own line end, because head() adds only the blank line that closes the
    // header block. An empty string gives a request with no headers.
    const char* headers; // "Name: value\r\n" lines
    // In every row withKey is pass and the other two agree: a valid key lifts the origin refusal,
    // and private mode alone does not change it.
    Verdict open, withKey, withoutKey;
};

// withoutKey is the origin check's own verdict: KeyGuard refuses what passes.
const Case kCases[] = {
    { "a player without a browser: no Host", "", pass, pass, pass },
    { "an empty Host", "Host:\r\n", pass, pass, pass },
    { "the phone app: Host is the address", "Host: 10.77.0.1:3000\r\n", pass, pass, pass },
    { "VLC on the machine itself", "Host: 127.0.0.1:3000\r\nUser-Agent: VLC/3.0\r\n", pass, pass, pass },
    { "IPv6 literal Host", "Host: [fe80::1]:3000\r\n", pass, pass, pass },
    { "localhost", "Host: localhost:3000\r\n", pass, pass, pass },
    { "the machine's name", "Host: studio:3000\r\n", pass, pass, pass },
    { "the machine's dotted name", "Host: Studio.:3000\r\n", pass, pass, pass },
    { "a name of one label, from the LAN's resolver", "Host: vorna\r\n", pass, pass, pass },
    { "a dotted name public DNS may give", "Host: studio.fritz.box:3000\r\n", refuse, pass, refuse },
    { "the machine's name over mDNS", "Host: Studio.local.:3000\r\n", pass, pass, pass },
    { "rebinding: a public name resolved to this machine", "Host: evil.example:3000\r\n", refuse, pass, refuse },
    { "rebinding, and the page's own origin", "Host: evil.example:3000\r\nOrigin: http://evil.example:3000\r\nSec-Fetch-Site: same-origin\r\n",
      refuse, pass, refuse },
    { "the plug-in's own page", "Host: 10.77.0.1:3000\r\nReferer: http://10.77.0.1:3000/listen\r\nSec-Fetch-Site: same-origin\r\n",
      pass, pass, pass },
    { "a LAN page's fetch()", "Host: 10.77.0.1:3000\r\nOrigin: http://10.77.0.5:8080\r\nSec-Fetch-Site: cross-site\r\n", pass, pass, pass },
    { "a LAN page by one-label name", "Host: 10.77.0.1:3000\r\nOrigin: http://player:8000\r\n", pass, pass, pass },
    { "a LAN page by mDNS name", "Host: 10.77.0.1:3000\r\nOrigin: http://player.local\r\n", pass, pass, pass },
    { "a page on 172.16/12", "Host: 172.20.0.1:3000\r\nOrigin: http://172.31.255.1\r\n", pass, pass, pass },
    { "a page on 192.168/16", "Host: 192.168.1.2:3000\r\nOrigin: https://192.168.1.9\r\n", pass, pass, pass },
    { "a link-local page", "Host: 10.77.0.1:3000\r\nOrigin: http://169.254.3.4\r\n", pass, pass, pass },
    { "a page on an IPv6 ULA", "Host: 10.77.0.1:3000\r\nOrigin: http://[fd00::5]:8000\r\n", pass, pass, pass },
    { "a public site's fetch()", "Host: 10.77.0.1:3000\r\nOrigin: http://public.example\r\nReferer: http://public.example/\r\nSec-Fetch-Site: cross-site\r\n",
      refuse, pass, refuse },
    { "a public address's fetch()", "Host: 10.77.0.1:3000\r\nOrigin: http://93.184.216.34\r\n", refuse, pass, refuse },
    { "172.32 is public", "Host: 10.77.0.1:3000\r\nOrigin: http://172.32.0.1\r\n", refuse, pass, refuse },
    { "a public IPv6 address", "Host: 10.77.0.1:3000\r\nOrigin: http://[2001:db8::1]\r\n", refuse, pass, refuse },
    { "a public site's <audio>: Referer alone", "Host: 10.77.0.1:3000\r\nReferer: https://public.example/page\r\n", refuse, pass, refuse },
    { "a public site named like a LAN one", "Host: 10.77.0.1:3000\r\nReferer: http://10.0.0.1.public.example/\r\n", refuse, pass, refuse },
    { "user info is not the host", "Host: 10.77.0.1:3000\r\nReferer: http://10.0.0.1@public.example/\r\n", refuse, pass, refuse },
    { "a LAN origin with a public Referer", "Host: 10.77.0.1:3000\r\nOrigin: http://10.77.0.5\r\nReferer: http://public.example/\r\n",
      refuse, pass, refuse },
    { "a sandboxed page's opaque origin", "Host: 10.77.0.1:3000\r\nOrigin: null\r\n", refuse, pass, refuse },
    { "a page that hid its Referer: nothing told", "Host: 10.77.0.1:3000\r\nSec-Fetch-Site: cross-site\r\n", pass, pass, pass },
};

// With the localhost row in open mode this gives "GET /stream HTTP/1.1\r\nHost:
// localhost:3000\r\n\r\n". Mode::privateWithoutKey sends the same bytes, so there the guard's
// settings alone make the difference.
std::string head (const Case& c, Mode mode)
{
    const std::string target = mode == Mode::privateWithKey ? "/stream?key=" + kKey : "/stream";
    return "GET " + target + " HTTP/1.1\r\n" + c.headers + "\r\n";
}

/** What a route behind both guards sends: the route's own bytes, or a refusal. */
std::string serve (HttpRoutes& routes, const KeyGuard& keys, const std::string& text)
{
    Request r (text, keys);
    // The lookup has to find /stream even when the target carries "?key=".
    const auto* route = routes.find (r.request->getMethod(), r.request->getPath());

    // This text equals none of the expected replies, so a failed lookup shows up as a failed
    // comparison instead of a null dereference.
    if (route == nullptr)
        return "no route";

    Exchange e (*r.request);
    // Nothing here calls a guard by name, so a refusal can only come out of the handler found in
    // the table.
    route->handler (e);
    return e.sent;
}
} // namespace

TEST (OriginGuard, TellsTheLanFromPublicSitesInEveryMode)
{
    const std::string refused = OriginGuard::refusalReply().toStdString();

    for (const auto mode : { Mode::open, Mode::privateWithKey, Mode::privateWithoutKey })
    {
        // Guards and routes are built anew for each mode, so no setting carries over.
        KeyGuard keys;
        // Open mode is given the key as well, with the switch off, so a configured key alone must
        // not cause a refusal.
        keys.set (mode != Mode::open, juce::String (kKey));
        // The table's "studio", "Studio." and "Studio.local." must all count as this name despite
        // case and trailing dots, while "studio.fritz.box" must not.
        OriginGuard origins (keys, "Studio");

        HttpRoutes routes;
        HttpRoutes::Route stream;
        stream.path = "/stream";
        // This send() takes a String and is reached through the base class. Its text must arrive
        // in the two-argument override as exactly "streamed".
        stream.handler = [] (HttpRoutes::Exchange& e) { e.send (juce::String ("streamed")); };
        routes.add (stream);
        keys.addGuardsTo (routes);
        // Added after the key guard. The origin refusal has to win when both would refuse:
        // evil.example without a key expects this guard's reply, not the key guard's.
        origins.addGuardsTo (routes);

        for (const auto& c : kCases)
        {
            // For "studio.fritz.box:3000" this picks refuse, pass and refuse over the three modes.
            const Verdict expected = mode == Mode::open ? c.open : mode == Mode::privateWithKey ? c.withKey : c.withoutKey;
            Request r (head (c, mode), keys);
            EXPECT_EQ (origins.admits (*r.request), expected == pass) << c.what << ", mode " << (int) mode;

            // Through the route table: refused requests never reach the
            // route nor the key check; the rest are served as without the guard.
            const auto sent = serve (routes, keys, head (c, mode));

            if (expected == refuse)
                EXPECT_EQ (sent, refused) << c.what << ", mode " << (int) mode;
            else if (mode == Mode::privateWithoutKey)
                EXPECT_EQ (sent, KeyGuard::refusalReply().toStdString()) << c.what;
            else
                EXPECT_EQ (sent, "streamed") << c.what << ", mode " << (int) mode;
        }
    }
}

// The comparison covers the whole reply, so an added header such as Access-Control-Allow-Origin,
// which would let a page read it, fails the test.
TEST (OriginGuard, RefusesPlainlyAndLetsNoPageReadTheRefusal)
{
    // The final newline counts, which makes Content-Length 30.
    const std::string body = "Not for pages of other sites.\n";
    EXPECT_EQ (OriginGuard::refusalReply().toStdString(),
               "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string (body.size())
                   + "\r\nConnection: close\r\n\r\n" + body);
}
