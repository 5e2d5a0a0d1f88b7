// The WHIP client thread against a small HTTPS WHIP endpoint
// (support/whip_stub.py, its own certificate authority): each failure of the
// table as a status line and a recovery, the session's DELETE, the stop bound
// with a POST that is never answered, and what 20 failed attempts leave.
// The outgoing peer is the test's own: signalling only.

#include "whip/WhipClient.h"

#include "../support/PeerProcess.h"
#include "../support/ProcessProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace
{
// This goes both to the stub's command line and into the client's config, so the two agree. The
// tests also search status lines for it, and a string this odd cannot turn up there by chance.
constexpr const char* kToken = "whip-tok-8d1e5c0b77";

/** The engine's outgoing peer, as far as signalling sees it. */
class FakePeer : public WhipPeer
{
public:
    // Each call adds one entry, so offerCount() is the number of offers made and serversOfOffer
    // (1) is what the second attempt was given. The SDP itself is fixed.
    std::string openOutgoing (const std::vector<IceServerEntry>& servers, const StopCheck&) override
    {
        // The client thread writes these lists while the test thread reads them, so they share the
        // lock. The state, the close counter and the switch are atomics and can be read without
        // it.
        std::lock_guard<std::mutex> l (lock);
        offered.push_back (servers);
        state = OutgoingState::offered;
        return "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
               "a=mid:0\r\na=sendonly\r\na=rtpmap:111 opus/48000/2\r\n";
    }

    bool answerOutgoing (const std::string& sdp, const StopCheck&) override
    {
        std::lock_guard<std::mutex> l (lock);
        answers.push_back (sdp);
        // By default the answer connects the peer at once, so a test reaches on air without any
        // ICE or media traffic.
        state = connectOnAnswer ? OutgoingState::connected : OutgoingState::connecting;
        // rfind with position 0 can match only at the start, which makes this a prefix test: an
        // answer that does not begin with v=0 is refused.
        return sdp.rfind ("v=0", 0) == 0;
    }

    OutgoingState getOutgoingState() const override   { return state.load(); }
    // A reason is given only in the failed state. The client shows it in capitals, as the ICE
    // FAILED retry line.
    juce::String getOutgoingFailure() const override  { return state.load() == OutgoingState::failed ? "ice failed" : ""; }
    void closeOutgoing() override                      { state = OutgoingState::idle; closes.fetch_add (1); }

    // Nothing is called back here: the client finds the failure only by reading
    // getOutgoingState().
    void fail() { state = OutgoingState::failed; }

    size_t offerCount() { std::lock_guard<std::mutex> l (lock); return offered.size(); }
    std::vector<IceServerEntry> serversOfOffer (size_t i) { std::lock_guard<std::mutex> l (lock); return offered.at (i); }

    std::atomic<OutgoingState> state { OutgoingState::idle };
    std::atomic<bool> connectOnAnswer { true };
    std::atomic<int> closes { 0 };

private:
    std::mutex lock;
    std::vector<std::vector<IceServerEntry>> offered;
    std::vector<std::string> answers;
};

/** whip_stub.py in a scratch folder, and the request lines it printed. */
class Stub
{
public:
    // The members are initialised in the order they are declared, so dir must stay above process.
    // createTempFile only picks a name, and the comma expression creates the folder before its
    // path is handed to the script.
    Stub() : dir (juce::File::createTempFile ("whip-stub")),
             process ({ "/usr/bin/python3", VORNA_TEST_SUPPORT_DIR "/whip_stub.py", "--dir",
                        (dir.createDirectory(), dir.getFullPathName().toStdString()), "--token", kToken })
    {
        ca = process.waitFor ("ca ", 20000).substr (3);
        const auto portLine = process.waitFor ("port ", 5000);
        // The number follows the five characters of the prefix: "port 40123" gives 40123. If the
        // line never came the port stays 0.
        port = portLine.empty() ? 0 : std::stoi (portLine.substr (5));
    }

    ~Stub()
    {
        // The script must be gone before its folder is deleted, or it could still be using the
        // files there.
        process.kill();
        dir.deleteRecursively();
    }

    // Sets the replies to the coming POSTs, one word each, in order. The tests count on the last
    // word repeating: "404" alone answers more than twenty attempts. A failed ASSERT leaves only
    // this helper, not the test that called it.
    void script (const std::string& kinds)
    {
        // Waiting for the ok makes sure the new script is in force before a client is started
        // against it.
        process.send ("script " + kinds);
        ASSERT_FALSE (process.waitFor ("ok", 5000).empty());
    }

    /** Every request line printed so far. */
    const std::vector<std::string>& requests()
    {
        // Reads until a short wait brings no line, dropping what is not a request. The lines are
        // kept for the stub's whole life, so counts only grow, also across several clients.
        for (auto line = process.readLine (5); ! line.empty(); line = process.readLine (5))
            if (line.rfind ("request ", 0) == 0)
                lines.push_back (line);

        return lines;
    }

    // Counts lines that hold the text anywhere, so "request POST /whip" would match /whip/moved as
    // well. A test that means one path must include what follows it, as in "/whip auth=ok".
    size_t count (const std::string& text)
    {
        size_t n = 0;

        for (const auto& l : requests())
            n += l.find (text) != std::string::npos ? 1 : 0;

        return n;
    }

    std::string url (const std::string& path = "/whip") const { return "https://127.0.0.1:" + std::to_string (port) + path; }

    WhipConfig config (bool withCa = true) const
    {
        auto text = "whip_url = " + url() + "\nwhip_token = " + kToken + "\n";

        // Without this key the client has only the system's certificate store to go by, which does
        // not know the stub's own authority.
        if (withCa)
            text += "whip_ca = " + ca + "\n";

        return WhipConfig::parse (text.data(), text.size());
    }

    juce::File dir;
    PeerProcess process;
    std::string ca;
    int port = 0;

private:
    std::vector<std::string> lines;
};

WhipClient::Timing quick()
{
    WhipClient::Timing t;
    // 500 ms is shown as 1 S in the status line, so the display rounds up while the wait itself
    // stays short.
    t.firstBackoffMs = 500;   // the retry line stays at least this long: seen by every poll
    t.maxBackoffMs = 1000;
    t.connectTimeoutMs = 3000;
    return t;
}

/** Every line the client showed while the condition came about. */
struct Watch
{
    // A line is added only when it differs from the last one, so this is the history of changes
    // and not one entry per poll. It carries on over several until() calls.
    std::vector<std::string> lines;

    bool until (WhipClient& client, const std::function<bool (const WhipStatus&)>& done, int timeoutMs)
    {
        return process_probe::eventually ([&]
        {
            // The line and the condition use the same snapshot, so the state that ends the wait is
            // always recorded too.
            const auto s = client.getStatus();
            const auto line = s.describe().toStdString() + " | " + s.toStatusFields().toStdString();

            if (lines.empty() || lines.back() != line)
                lines.push_back (line);

            return done (s);
        }, timeoutMs);
    }

    // Searches the whole history, so a retry line is still found after the client has gone on air.
    bool saw (const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find (text) != std::string::npos)
                return true;

        return false;
    }

    std::string all() const
    {
        std::string out;

        for (const auto& l : lines)
            out += "\n  " + l;

        return out;
    }
};

bool onAir (const WhipStatus& s) { return s.state == WhipStatus::State::onAir; }
} // namespace

// One stub serves all the cases, while each case gets its own peer and client. Every script is one
// failure followed by a 201, so a case must show the failure, wait, and get on air with its second
// attempt.
TEST (WhipClient, EachFailureIsAStatusLineAndARetryThatRecovers)
{
    Stub stub;
    ASSERT_GT (stub.port, 0);

    const struct
    {
        const char* script;
        const char* line;      // the retry line the failure shows
        // Set a little under the expected wait to leave room for timing: 0.45 s for the 500 ms
        // back-off, 1.9 s for the 2 s that Retry-After asks for.
        double leastGapS;      // the least time between the failed POST and the next
        // Only the hang case shortens this, because there the failure is the timeout itself. The
        // other failures are answered by the stub.
        int answerTimeoutMs = 10000;
    } cases[] = {
        { "401 201", "WHIP RETRY IN 1 S: TOKEN REFUSED (401)", 0.45 },
        { "403 201", "WHIP RETRY IN 1 S: TOKEN REFUSED (403)", 0.45 },
        { "404 201", "WHIP RETRY IN 1 S: NO ENDPOINT (404)", 0.45 },
        { "503:2 201", "WHIP RETRY IN 2 S: BUSY (503)", 1.9 },   // Retry-After outweighs the back-off
        { "nolocation 201", "WHIP RETRY IN 1 S: 201 WITHOUT LOCATION: PROTOCOL ERROR", 0.45 },
        { "hang 201", "WHIP RETRY IN 1 S: NO ANSWER", 0.45, 2500 },
        { "307http 201", "WHIP RETRY IN 1 S: REDIRECT NOT TO HTTPS", 0.45 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        stub.script (c.script);
        // The stub remembers the POSTs of earlier cases, so this case is measured from here: the
        // second case starts at 2 and must end at 4.
        const auto before = stub.count ("request POST");
        FakePeer peer;
        WhipClient client (peer);
        auto timing = quick();
        timing.answerTimeoutMs = c.answerTimeoutMs;
        client.setTiming (timing);
        client.start (stub.config());

        Watch watch;
        ASSERT_TRUE (watch.until (client, onAir, 30000)) << watch.all();
        EXPECT_TRUE (watch.saw (c.line)) << watch.all();
        EXPECT_TRUE (watch.saw ("whip_state=retrying")) << watch.all();
        EXPECT_EQ (client.getStatus().describe(), juce::String ("WHIP ON AIR 127.0.0.1:") + juce::String (stub.port));
        EXPECT_EQ (client.getStatus().attempts, 2);
        EXPECT_EQ (peer.offerCount(), 2u) << "a fresh offer for every attempt";

        // The two POSTs, far enough apart; then the session ends with its DELETE.
        const auto posts = stub.requests();
        std::vector<double> times;

        for (const auto& l : posts)
            if (l.find ("request POST") != std::string::npos)
                times.push_back (std::stod (l.substr (l.find (" t=") + 3)));

        ASSERT_EQ (times.size(), before + 2);
        // The last two entries belong to this case: its failed POST and the one that got the 201.
        EXPECT_GE (times.back() - times[times.size() - 2], c.leastGapS);

        client.stop();
        // The DELETE line reaches the test through the script's output, so it may show up a little
        // after stop() has returned.
        EXPECT_TRUE (process_probe::eventually ([&] { return stub.count ("request DELETE /whip/session/") > 0; }, 10000));
        EXPECT_EQ (client.getStatus().describe(), "WHIP OFF");

        // The token must not reach any status line, not even those that report it as refused.
        for (const auto& l : watch.lines)
            EXPECT_EQ (l.find (kToken), std::string::npos) << l;
    }

    // Every request carried the token as a Bearer header, every POST the SDP type.
    for (const auto& l : stub.requests())
    {
        EXPECT_NE (l.find ("auth=ok"), std::string::npos) << l;

        if (l.find ("request POST") != std::string::npos)
            EXPECT_NE (l.find ("type=application/sdp"), std::string::npos) << l;
    }

    // Each session was DELETEd once, and only sessions were.
    EXPECT_EQ (stub.count ("request DELETE"), std::size (cases));
    EXPECT_EQ (stub.count ("request DELETE /whip/session/"), std::size (cases));
}

// The script gives 307 to the first POST, 308 to the second and 201 to the third, all within one
// attempt. The DELETE must then go to the session that the last reply named.
TEST (WhipClient, FollowsRedirectsAndEndsTheSessionWhereTheyLed)
{
    Stub stub;
    stub.script ("307 308 201");
    FakePeer peer;
    WhipClient client (peer);
    client.setTiming (quick());
    client.start (stub.config());

    Watch watch;
    ASSERT_TRUE (watch.until (client, onAir, 30000)) << watch.all();
    EXPECT_EQ (client.getStatus().attempts, 1) << "a redirect is part of the attempt";
    // Only the first POST goes to the configured path. The 308 and the 201 both answer POSTs to
    // /whip/moved, hence the two counted below.
    EXPECT_EQ (stub.count ("request POST /whip auth=ok type=application/sdp reply=307"), 1u);
    EXPECT_EQ (stub.count ("request POST /whip/moved"), 2u);
    client.stop();
    EXPECT_TRUE (process_probe::eventually ([&] { return stub.count ("request DELETE /whip/session/1 auth=ok") == 1; }, 10000));

    // A server that redirects for ever is a failed attempt, not a loop.
    stub.script ("307");
    // The same client is started again after a stop, so this also checks that stop() leaves it fit
    // for another run.
    client.start (stub.config());
    ASSERT_TRUE (watch.until (client, [] (const WhipStatus& s) { return s.state == WhipStatus::State::retrying; }, 30000));
    EXPECT_TRUE (watch.saw ("TOO MANY REDIRECTS")) << watch.all();
    client.stop();
}

// The Link headers arrive with the 201, too late for the offer that was already made. They can
// therefore serve only the next attempt, which the ICE failure brings about.
TEST (WhipClient, AnIceFailureAfterOnAirIsRetriedWithTheLinkHeadersServers)
{
    Stub stub;
    stub.script ("links");
    FakePeer peer;
    WhipClient client (peer);
    client.setTiming (quick());
    client.start (stub.config());

    Watch watch;
    ASSERT_TRUE (watch.until (client, onAir, 30000)) << watch.all();
    // No 201 has been seen before the first offer, so there are no servers to pass on yet.
    EXPECT_TRUE (peer.serversOfOffer (0).empty());

    peer.fail();
    ASSERT_TRUE (watch.until (client, [] (const WhipStatus& s) { return s.state == WhipStatus::State::retrying; }, 30000));
    // The failure comes after a successful start, and the wait is still the first back-off step,
    // shown as 1 S.
    EXPECT_TRUE (watch.saw ("WHIP RETRY IN 1 S: ICE FAILED")) << watch.all();
    EXPECT_TRUE (process_probe::eventually ([&] { return stub.count ("request DELETE /whip/session/1") == 1; }, 10000))
        << "the dropped session is ended before the next";

    ASSERT_TRUE (watch.until (client, onAir, 30000)) << watch.all();
    const auto servers = peer.serversOfOffer (1);
    ASSERT_EQ (servers.size(), 2u);
    EXPECT_EQ (servers[0].url, "stun:127.0.0.1:3478");
    EXPECT_EQ (servers[1].url, "turn:127.0.0.1:3478?transport=udp");
    EXPECT_EQ (servers[1].username, "stub-user");
    EXPECT_EQ (servers[1].credential, "stub-credential");
    client.stop();

    // The status fields may not give away the TURN credential that came from the server.
    for (const auto& l : watch.lines)
        EXPECT_EQ (l.find ("stub-credential"), std::string::npos) << l;
}

TEST (WhipClient, TheCertificateIsCheckedAgainstTheSystemStoreWithoutTheCaFile)
{
    Stub stub;
    FakePeer peer;
    WhipClient client (peer);
    client.setTiming (quick());
    client.start (stub.config (false));

    Watch watch;
    // A second attempt means the first one's retry line stood for its whole back-off, so the watch
    // has had time to record it.
    ASSERT_TRUE (watch.until (client, [] (const WhipStatus& s) { return s.attempts >= 2; }, 60000));
    EXPECT_TRUE (watch.saw ("WHIP RETRY IN 1 S: BAD TLS CERTIFICATE")) << watch.all();
    EXPECT_FALSE (watch.saw ("ON AIR")) << watch.all();
    // The TLS handshake fails before any HTTP is sent, so the token never leaves the client.
    EXPECT_EQ (stub.count ("request "), 0u) << "no request goes to a server nobody vouches for";
    client.stop();
}

TEST (WhipClient, AStopEndsAPostThatIsNeverAnsweredWithinTheRelaysBound)
{
    Stub stub;
    stub.script ("hang");
    FakePeer peer;
    WhipClient client (peer);
    auto timing = quick();
    // Far longer than the bound checked below, so the stop cannot pass just because the answer
    // timeout ran out.
    timing.answerTimeoutMs = 60000;
    client.setTiming (timing);
    client.start (stub.config());
    // The stop must hit a request already under way. The stub's line proves the POST arrived, and
    // the short sleep gives the client time to settle into waiting for the reply.
    ASSERT_TRUE (process_probe::eventually ([&] { return stub.count ("request POST") == 1; }, 30000));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    const auto start = std::chrono::steady_clock::now();
    client.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT (took, std::chrono::milliseconds (1500));
    EXPECT_EQ (client.getStatus().describe(), "WHIP OFF");
    EXPECT_GE (peer.closes.load(), 1) << "the peer made for the attempt is closed";
}

// Here the POST is answered but the DELETE is not. stop() has to send it, yet may not wait for its
// reply beyond the same 1.5 s.
TEST (WhipClient, AStopOnAirEndsWithinTheBoundWhenTheSessionsDeleteIsNeverAnswered)
{
    Stub stub;
    stub.script ("201deaf");
    FakePeer peer;
    WhipClient client (peer);
    client.setTiming (quick());
    client.start (stub.config());
    Watch watch;
    ASSERT_TRUE (watch.until (client, onAir, 30000)) << watch.all();

    const auto start = std::chrono::steady_clock::now();
    client.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT (took, std::chrono::milliseconds (1500));
    EXPECT_TRUE (process_probe::eventually ([&] { return stub.count ("request DELETE /whip/session/1 auth=ok type=- reply=hang") == 1; }, 10000))
        << "the DELETE was sent, and given up on";
}

TEST (WhipClient, TwentyFailedAttemptsLeaveNoThreadOrDescriptor)
{
    Stub stub;
    stub.script ("404");
    FakePeer peer;
    WhipClient client (peer);
    auto timing = quick();
    // With waits of 10 to 20 ms the twenty attempts are over quickly.
    timing.firstBackoffMs = 10;
    timing.maxBackoffMs = 20;
    client.setTiming (timing);

    // One attempt first: the TLS library keeps what it opens once per process.
    client.start (stub.config());
    ASSERT_TRUE (process_probe::eventually ([&] { return stub.count ("reply=404") >= 1; }, 30000));
    client.stop();
    // The baseline is taken after a full start and stop. The stub runs throughout, so its pipes
    // are in both counts and cancel out.
    const auto first = stub.count ("reply=404");
    const auto threads = process_probe::countThreads();
    const auto files = process_probe::countOpenFiles();

    client.start (stub.config());
    // The stub's count includes the warm-up attempts, so twenty new ones are asked for on top of
    // them.
    ASSERT_TRUE (process_probe::eventually ([&] { return stub.count ("reply=404") >= first + 20; }, 60000));
    client.stop();

    // Polled, because the system may need a moment after stop() before an ended thread disappears
    // from the count.
    EXPECT_TRUE (process_probe::eventually ([&] { return process_probe::countThreads() == threads; }, 10000))
        << threads << " before, " << process_probe::countThreads() << " after:" << process_probe::threadNames();
    EXPECT_TRUE (process_probe::eventually ([&] { return process_probe::countOpenFiles() == files; }, 10000))
        << files << " before, " << process_probe::countOpenFiles() << " after";
}

// Covers two configs that must not start a thread: an empty one, which is simply off, and a broken
// one, which shows its error in capitals and reports the state as failed.
TEST (WhipClient, NoWhipUrlStartsNoThread)
{
    FakePeer peer;
    const auto threads = process_probe::countThreads();
    WhipClient client (peer);
    client.start (WhipConfig());
    EXPECT_EQ (client.getStatus().describe(), "WHIP OFF");
    EXPECT_EQ (process_probe::countThreads(), threads);
    EXPECT_EQ (peer.offerCount(), 0u);

    const std::string broken = "whip_url = http://sfu.example/whip\nwhip_token = " + std::string (kToken) + "\n";
    client.start (WhipConfig::parse (broken.data(), broken.size()));
    EXPECT_EQ (client.getStatus().describe(), "WHIP CONFIG ERROR: WHIP_URL MUST START WITH HTTPS://");
    EXPECT_EQ (client.getStatus().toStatusFields(), "whip_state=failed whip=\"WHIP CONFIG ERROR: WHIP_URL MUST START WITH HTTPS://\"");
    EXPECT_EQ (process_probe::countThreads(), threads);
}
