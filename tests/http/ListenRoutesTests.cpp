// The player page and its font over a real socket: the reply headers byte for
// byte, the bodies against the embedded resources, the query rule, and the
// one value the server puts into the page.

#include "http/server/HttpServer.h"
#include "http/routes/ListenRoutes.h"
#include "fanout/Listeners.h"
#include "../support/TestClient.h"

#include <BinaryData.h>
#include <PageData.h>

#include <gtest/gtest.h>

using namespace test_client;

namespace
{
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: 10\r\n"
                              "Connection: close\r\n"
                              "\r\n"
                              "Not Found\n";

struct ListenServer : ::testing::Test
{
    Listeners listeners;
    HttpServer server { listeners, nullptr };

    void SetUp() override { ASSERT_TRUE (server.start (3000, { 48000, 2, 320 })); }
    void TearDown() override { server.stop(); }

    static std::string fetch (const std::string& request)
    {
        TestClient client;
        EXPECT_TRUE (client.connect());
        client.send (request);
        bool closed = false;
        auto reply = client.readAll (5000, &closed);
        EXPECT_TRUE (closed) << request;
        return reply;
    }
};

std::string pageSource()
{
    return std::string (PageData::listen_html, (size_t) PageData::listen_htmlSize);
}
} // namespace

TEST_F (ListenServer, ThePageReplyIsExactlyTheEmbeddedPageWithTheComputersName)
{
    auto body = pageSource();
    const std::string placeholder = ListenRoutes::computerNamePlaceholder;
    const auto at = body.find (placeholder);
    ASSERT_NE (at, std::string::npos);
    body.replace (at, placeholder.size(),
                  ListenRoutes::escapeHtml (juce::SystemStats::getComputerName()).toStdString());

    const auto expected = "HTTP/1.1 200 OK\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n"
                          "Content-Length: " + std::to_string (body.size()) + "\r\n"
                          "Cache-Control: no-cache\r\n"
                          "Connection: close\r\n"
                          "\r\n" + body;

    for (const auto* request : { "GET /listen HTTP/1.1\r\nHost: 10.77.0.1:3000\r\n\r\n",
                                 "GET /listen HTTP/1.0\n\n" })
        EXPECT_EQ (fetch (request), expected) << request;
}

TEST_F (ListenServer, TheFontReplyCarriesTheEmbeddedFontByteForByte)
{
    const std::string font (BinaryData::VT323Regular_ttf, (size_t) BinaryData::VT323Regular_ttfSize);
    const auto expected = "HTTP/1.1 200 OK\r\n"
                          "Content-Type: font/ttf\r\n"
                          "Content-Length: 149688\r\n"
                          "Cache-Control: public, max-age=86400\r\n"
                          "Connection: close\r\n"
                          "\r\n" + font;

    const auto reply = fetch ("GET /vt323.ttf HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ (reply.size(), expected.size());
    EXPECT_TRUE (reply == expected) << reply.substr (0, 200);
}

TEST_F (ListenServer, NearMissesAreNotFoundAsOnEveryOtherRoute)
{
    for (const auto* path : { "/listen?x=1", "/listen?", "/listen/", "/LISTEN", "/listen.html",
                              "/vt323.ttf?v=2", "/VT323.ttf", "/listen#top" })
        EXPECT_EQ (fetch (std::string ("GET ") + path + " HTTP/1.1\r\n\r\n"), kNotFound) << path;
}

TEST (ListenPage, TheComputersNameIsEscapedWhereverItGoes)
{
    const struct { const char* name; const char* escaped; } cases[] = {
        { "studio-pc", "studio-pc" },
        { "a\"><script>alert(1)</script>", "a&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" },
        { "tom's & jerry's", "tom&#39;s &amp; jerry&#39;s" },
        { "", "" },
    };

    for (const auto& c : cases)
    {
        const auto page = ListenRoutes::pageFor (juce::String::fromUTF8 (c.name));
        EXPECT_TRUE (page.contains (juce::String ("<meta name=\"vorna-computer\" content=\"") + c.escaped + "\">")) << c.name;
        EXPECT_FALSE (page.contains (ListenRoutes::computerNamePlaceholder)) << c.name;

        // Only the one placeholder changes: the rest is the page as shipped.
        EXPECT_EQ (page.length() - (int) std::strlen (c.escaped),
                   juce::String::fromUTF8 (PageData::listen_html, PageData::listen_htmlSize).length()
                       - (int) std::strlen (ListenRoutes::computerNamePlaceholder)) << c.name;
    }

    // A name outside ASCII arrives as UTF-8, as the Content-Type promises.
    const auto name = juce::String::fromUTF8 ("M\xc3\xbcller-Mac");
    EXPECT_TRUE (ListenRoutes::pageFor (name).toStdString().find ("content=\"M\xc3\xbcller-Mac\"") != std::string::npos);
}

TEST (ListenPage, ThePageNeedsNothingFromOutsideThePlugIn)
{
    // Every reference the page makes is to the plug-in's own routes, so that it
    // works on a network with no internet: no scheme with a host, no protocol-
    // relative URL, and only these paths.
    const auto page = pageSource();
    EXPECT_EQ (page.find ("http://"), std::string::npos);
    EXPECT_EQ (page.find ("https://"), std::string::npos);
    EXPECT_EQ (page.find ("\"//"), std::string::npos);
    EXPECT_EQ (page.find ("innerHTML"), std::string::npos) << "network values go in as text only";

    for (const auto* used : { "\"/vt323.ttf\"", "\"/whep\"", "\"/stream\"", "location.origin + \"/whep\"" })
        EXPECT_NE (page.find (used), std::string::npos) << used;
}
