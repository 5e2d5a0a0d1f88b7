// POST /notes against the real server: each bad body gets its reply, byte for
// byte, and leaves the notes folder untouched; a good one is on disk (owner
// only) before its reply; one address's flood is cut off while another
// address's note goes through; private mode wants the key.

#include "http/server/HttpServer.h"
#include "http/guards/KeyGuard.h"
#include "fanout/Listeners.h"
#include "../support/LoopbackAliases.h"
#include "../support/TestClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace test_client;

namespace
{
constexpr const char* kServer = "10.77.0.1";
constexpr const char* kFlooder = "10.77.0.180";
constexpr const char* kOther = "10.77.0.181";

/** The reply's bytes, as the test expects them written. */
std::string textReply (const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
         + std::to_string (body.size())
         + "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body;
}

std::string postRequest (const std::string& body, const std::string& extraHeaders = {})
{
    return "POST /notes HTTP/1.1\r\nHost: phone\r\nContent-Type: application/json\r\nContent-Length: "
         + std::to_string (body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string readReply (int fd)
{
    std::string reply;
    const auto t0 = Clock::now();

    while (msSince (t0) < 5000)
    {
        pollfd p { fd, POLLIN, 0 };

        if (::poll (&p, 1, 20) <= 0)
            continue;

        char buffer[4096];
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);

        if (n <= 0)
            break;

        reply.append (buffer, (size_t) n);
    }

    return reply;
}

/** The whole reply to one request over loopback. */
std::string askOverLoopback (const std::string& request)
{
    TestClient client;

    if (! client.connect() || ! client.send (request))
        return "(no connection)";

    return client.readAll();
}

/** The whole reply to one request from the given address of the test network. */
std::string exchangeFrom (const char* source, const std::string& request)
{
    const int fd = connectFrom (source, kServer);

    if (fd < 0)
        return "(no connection)";

    ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto reply = readReply (fd);
    ::close (fd);
    return reply;
}

std::string statusLine (const std::string& reply)
{
    return reply.substr (0, reply.find ("\r\n"));
}

/** A server on port 3000 whose notes go to a folder of its own. */
class NotesPost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vorna-notes-test-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dataHome = pattern;
        ::setenv ("XDG_DATA_HOME", dataHome.c_str(), 1);
        server = std::make_unique<HttpServer> (listeners, nullptr);
        ASSERT_TRUE (server->start (3000, { 48000, 2, 320 }));
    }

    void TearDown() override
    {
        server.reset();
        std::system (("rm -rf '" + dataHome + "'").c_str());
    }

    juce::File folder() const { return juce::File (dataHome + "/vorna/notes"); }

    int filesWritten() const
    {
        return folder().isDirectory() ? folder().getNumberOfChildFiles (juce::File::findFiles) : 0;
    }

    juce::String allText() const
    {
        juce::String text;

        for (const auto& f : folder().findChildFiles (juce::File::findFiles, false))
            text << f.loadFileAsString();

        return text;
    }

    Listeners listeners;
    std::unique_ptr<HttpServer> server;
    std::string dataHome;
};

std::string withZero()
{
    static const char body[] = "{\"position\":3,\"playing\":true,\"text\":\"a\0b\"}";
    return std::string (body, sizeof (body) - 1);
}

struct BadBody
{
    const char* what;
    std::string body;
    std::string reply;
};
} // namespace

TEST_F (NotesPost, EachBadBodyGetsItsReplyAndNothingIsWritten)
{
    const auto bad = [] (const std::string& reason) { return textReply ("400 Bad Request", reason + "\n"); };
    const std::string note = R"("playing":true,"name":"Ann","text":"bass)";

    const std::vector<BadBody> cases = {
        { "no body",              "",                                                   bad ("no body") },
        { "not JSON",             "position=3&text=hi",                                 bad ("not a JSON object") },
        { "a JSON array",         "[1,2,3]",                                            bad ("not a JSON object") },
        { "cut short",            R"({"position":3,"playing":true,"text":"hi")",        bad ("not a JSON object") },
        { "position a string",    R"({"position":"3.5",)" + note + R"("})",            bad ("position is not a number") },
        { "position missing",     "{" + note + R"("})",                                 bad ("position is not a number") },
        { "position negative",    R"({"position":-0.5,)" + note + R"("})",             bad ("position is out of range") },
        { "position NaN-like",    R"({"position":1e999,)" + note + R"("})",            bad ("position is out of range") },
        { "playing a string",     R"({"position":3,"playing":"yes","text":"hi"})",      bad ("playing is not true or false") },
        { "name a number",        R"({"position":3,"playing":true,"name":7,"text":"hi"})", bad ("name is not a string") },
        { "text an array",        R"({"position":3,"playing":true,"text":["hi"]})",     bad ("text is not a string") },
        { "text empty",           R"({"position":3,"playing":true,"text":""})",         bad ("text is empty") },
        { "text only controls",   "{\"position\":3,\"playing\":true,\"text\":\"\\u0007\\u001b\\n\x7f\"}", bad ("text is empty") },
        { "invalid UTF-8",        "{\"position\":3,\"playing\":true,\"text\":\"bass \xff\xfe\"}", bad ("not UTF-8 text") },
        { "overlong UTF-8",       "{\"position\":3,\"playing\":true,\"text\":\"\xc0\xaf\"}", bad ("not UTF-8 text") },
        { "a surrogate in UTF-8", "{\"position\":3,\"playing\":true,\"text\":\"\xed\xa0\x80\"}", bad ("not UTF-8 text") },
        { "a zero byte",          withZero(), bad ("not UTF-8 text") },
        { "10 KiB",               R"({"position":3,"playing":true,"text":")" + std::string (10240, 'a') + "\"}",
                                  textReply ("413 Payload Too Large", "note too long\n") },
    };

    for (const auto& c : cases)
        EXPECT_EQ (askOverLoopback (postRequest (c.body)), c.reply) << c.what;

    EXPECT_EQ (filesWritten(), 0) << "a refused note left a file";
    EXPECT_EQ (server->getNotes().latest(), 0u);
}

TEST_F (NotesPost, AGoodNoteIsOnDiskOwnerOnlyBeforeItsReplyWithItsControlsTakenOut)
{
    const std::string body = "{\"position\":83.46,\"playing\":true,\"name\":\"Ann, \\\"the client\\\"\","
                             "\"text\":\"bass\\nbooms \\u001b[31m in the kitchen \xe2\x80\x94 2nd chorus\"}";
    ASSERT_EQ (askOverLoopback (postRequest (body)), textReply ("200 OK", "sent\n"));

    const auto today = juce::Time::getCurrentTime().formatted ("%Y-%m-%d");
    const auto text = folder().getChildFile ("notes-" + today + ".txt");
    const auto markers = folder().getChildFile ("markers-" + today + ".csv");
    ASSERT_TRUE (text.existsAsFile());
    ASSERT_TRUE (markers.existsAsFile());

    EXPECT_TRUE (text.loadFileAsString().endsWith ("  1:23.5  Ann, \"the client\": bassbooms [31m in the kitchen \xe2\x80\x94 2nd chorus\n"))
        << text.loadFileAsString();
    EXPECT_EQ (markers.loadFileAsString(),
               juce::String::fromUTF8 ("83.460,\"Ann, \"\"the client\"\"\",bassbooms [31m in the kitchen \xe2\x80\x94 2nd chorus\n"));

    for (const auto& f : { text, markers, folder() })
    {
        struct stat st {};
        ASSERT_EQ (::stat (f.getFullPathName().toRawUTF8(), &st), 0);
        EXPECT_EQ (st.st_mode & 077, 0u) << f.getFullPathName() << " is readable by others";
    }

    const auto kept = server->getNotes().newestFirst();
    ASSERT_EQ (kept.size(), 1u);
    EXPECT_EQ (kept[0].name, "Ann, \"the client\"");
    EXPECT_NEAR (kept[0].positionSeconds, 83.46, 1e-9);
}

// A JSON writer may escape every character beyond ASCII (Python's does): an
// emoji then comes as two \u escapes, its UTF-16 halves, and is kept as the
// one character; a half with no partner is dropped, as a control is.
TEST_F (NotesPost, AnEmojiEscapedAsTwoHalvesIsKeptAndAHalfAloneIsDropped)
{
    const std::string body = "{\"position\":1,\"playing\":true,\"name\":\"\\ud83c\\udfa7 Bo\","
                             "\"text\":\"caf\\u00e9 \\ud83c\\udfa7 lone \\ud83c\\u0041 \\udfa7end\"}";
    ASSERT_EQ (askOverLoopback (postRequest (body)), textReply ("200 OK", "sent\n"));

    const auto kept = server->getNotes().newestFirst();
    ASSERT_EQ (kept.size(), 1u);
    EXPECT_EQ (kept[0].name, juce::String::fromUTF8 ("\xf0\x9f\x8e\xa7 Bo"));
    EXPECT_EQ (kept[0].text, juce::String::fromUTF8 ("caf\xc3\xa9 \xf0\x9f\x8e\xa7 lone A end"));
}

TEST_F (NotesPost, AFloodFromOneAddressGets429WhileAnotherAddressGetsThrough)
{
    LoopbackAliases aliases ({ kFlooder, kOther });
    ASSERT_TRUE (aliases.added()) << "cannot add the test's addresses: run as root inside scripts/offline-net";

    const auto note = [] (int i) { return postRequest (R"({"position":)" + std::to_string (i) + R"(,"playing":true,"name":"f","text":"flood )" + std::to_string (i) + "\"}"); };

    for (int i = 0; i < NoteQuota::perWindow; ++i)
        ASSERT_EQ (statusLine (exchangeFrom (kFlooder, note (i))), "HTTP/1.1 200 OK") << "note " << i;

    // The window is a minute, so the wait the reply names is close to that.
    const auto refused = exchangeFrom (kFlooder, note (99));
    EXPECT_EQ (statusLine (refused), "HTTP/1.1 429 Too Many Requests");
    const auto at = refused.find ("\r\nRetry-After: ");
    ASSERT_NE (at, std::string::npos) << refused;
    const int wait = std::atoi (refused.c_str() + at + 15);
    EXPECT_GE (wait, 30);
    EXPECT_LE (wait, 60);

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (statusLine (exchangeFrom (kFlooder, note (100 + i))), "HTTP/1.1 429 Too Many Requests");

    EXPECT_EQ (exchangeFrom (kOther, note (7)), textReply ("200 OK", "sent\n"));
    EXPECT_EQ (server->getNotes().latest(), (uint64_t) NoteQuota::perWindow + 1);
    EXPECT_FALSE (allText().contains ("flood 99"));
    EXPECT_FALSE (allText().contains ("flood 100"));
}

TEST_F (NotesPost, PrivateModeRefusesANoteWithoutTheKey)
{
    const std::string key = "0123456789abcdef0123456789abcdef";
    server->setPrivateAccess (true, key);
    const auto body = std::string (R"({"position":1,"playing":false,"name":"","text":"hello"})");

    EXPECT_EQ (askOverLoopback (postRequest (body)), KeyGuard::refusalReply().toStdString());
    EXPECT_EQ (askOverLoopback (postRequest (body, "Authorization: Bearer 0123456789abcdef0123456789abcdee\r\n")),
               KeyGuard::refusalReply().toStdString());
    EXPECT_EQ (filesWritten(), 0);

    EXPECT_EQ (askOverLoopback (postRequest (body, "Authorization: Bearer " + key + "\r\n")), textReply ("200 OK", "sent\n"));
    EXPECT_TRUE (allText().contains ("hello"));
}
