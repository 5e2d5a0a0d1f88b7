#include "webrtc/GstSupport.h"
#include "webrtc/OutgoingNegotiation.h"
#include "webrtc/OutgoingOffer.h"
#include "webrtc/SdpAnswer.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// An offer as webrtcbin makes it for our track with NACK on: Opus, and the
// retransmission stream that comes with NACK.
const std::string kWebrtcbinOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE audio0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:efghefghefghefghefghefgh\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=rtcp-fb:111 nack\r\n"
    "a=rtpmap:96 rtx/48000\r\n"
    "a=fmtp:96 apt=111\r\n"
    "a=ssrc-group:FID 42 77\r\n"
    "a=ssrc:42 cname:ovm\r\n"
    "a=ssrc:77 cname:ovm\r\n"
    "a=mid:audio0\r\n"
    "a=fingerprint:sha-256 00:11\r\n";

std::vector<std::string> audioLines (const std::string& sdp)
{
    std::vector<std::string> lines;
    bool inAudio = false;

    for (auto& l : SdpAnswer::splitLines (sdp))
    {
        if (l.rfind ("m=", 0) == 0)
            inAudio = l.rfind ("m=audio", 0) == 0;

        if (inAudio)
            lines.push_back (l);
    }

    return lines;
}

bool has (const std::vector<std::string>& lines, const std::string& line)
{
    return std::find (lines.begin(), lines.end(), line) != lines.end();
}

std::string answerWith (const std::string& formats, const std::string& codecLines, const std::string& direction = "a=recvonly")
{
    return "v=0\r\no=- 2 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio0\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 127.0.0.1\r\n" + direction + "\r\n"
           + codecLines + "a=mid:audio0\r\na=setup:active\r\n";
}
} // namespace

// What the server is offered: Opus in stereo first, RED around it second, NACK,
// and nothing of the retransmission stream (no payload type, no SSRC, no group).
TEST (OutgoingOffer, OffersSendOnlyStereoOpusThenRedWithNackAndNoRtx)
{
    const auto lines = audioLines (OutgoingOffer::edit (kWebrtcbinOffer, 42));

    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines[0], "m=audio 9 UDP/TLS/RTP/SAVPF 111 63");
    EXPECT_EQ (lines[1], "c=IN IP4 0.0.0.0");

    for (const char* wanted : { "a=rtpmap:111 OPUS/48000/2", "a=rtcp-fb:111 nack",
                                "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1",
                                "a=rtpmap:63 red/48000/2", "a=fmtp:63 111/111", "a=sendonly", "a=ssrc:42 cname:ovm",
                                "a=mid:audio0", "a=rtcp-mux" })
        EXPECT_TRUE (has (lines, wanted)) << wanted;

    for (const auto& l : lines)
    {
        EXPECT_EQ (l.find ("rtx"), std::string::npos) << l;
        EXPECT_EQ (l.find ("a=ssrc:77"), std::string::npos) << l;
        EXPECT_EQ (l.find ("ssrc-group"), std::string::npos) << l;
    }

    // Each codec line once, whatever webrtcbin wrote already.
    EXPECT_EQ (std::count (lines.begin(), lines.end(), "a=rtcp-fb:111 nack"), 1);
    EXPECT_EQ (std::count (lines.begin(), lines.end(), "a=rtpmap:111 OPUS/48000/2"), 1);
}

TEST (OutgoingOffer, ReadsWhatTheAnswerAllows)
{
    const std::string opus = "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 stereo=1\r\n";
    const std::string red = "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n";

    struct Case { const char* name; std::string answer; bool usable; bool red; const char* refusal; };
    const Case cases[] = {
        { "plain Opus", answerWith ("111", opus), true, false, "" },
        { "RED kept", answerWith ("63 111", red + opus), true, true, "" },
        { "RED listed without its format", answerWith ("63 111", "a=rtpmap:63 red/48000/2\r\n" + opus), true, false, "" },
        { "RED around another codec", answerWith ("63 111", "a=rtpmap:63 red/48000/2\r\na=fmtp:63 0/0\r\n" + opus), true, false, "" },
        { "Opus moved", answerWith ("96", "a=rtpmap:96 opus/48000/2\r\n"), false, false, "ANSWER HAS NO OPUS" },
        { "section refused", "v=0\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\n" + opus, false, false, "ANSWER REFUSES THE AUDIO" },
        { "server only sends", answerWith ("111", opus, "a=sendonly"), false, false, "ANSWER DOES NOT RECEIVE" },
        { "no audio", "v=0\r\no=- 2 0 IN IP4 127.0.0.1\r\n", false, false, "ANSWER REFUSES THE AUDIO" },
    };

    for (const auto& c : cases)
    {
        const auto terms = OutgoingOffer::readAnswer (c.answer);
        EXPECT_EQ (terms.usable, c.usable) << c.name;
        EXPECT_EQ (terms.red, c.red) << c.name;
        EXPECT_EQ (terms.refusal, c.refusal) << c.name;
    }
}

// The ICE servers of a server's signalling as webrtcbin takes them; the
// credentials escaped, so that one holding ':' or '@' cannot move the host.
TEST (OutgoingNegotiation, IceServersBecomeWebrtcbinUris)
{
    struct Case { IceServerEntry entry; const char* uri; };
    const Case cases[] = {
        { { "stun:stun.example:19302", "", "" }, "stun://stun.example:19302" },
        { { "stun:stun.example", "", "" }, "stun://stun.example:3478" },
        { { "stun:[2001:db8::1]", "", "" }, "stun://[2001:db8::1]:3478" },
        { { "turn:turn.example:3478?transport=udp", "user", "pass" }, "turn://user:pass@turn.example:3478?transport=udp" },
        { { "turn:turn.example?transport=tcp", "u", "p" }, "turn://u:p@turn.example:3478?transport=tcp" },
        { { "turns:turn.example", "u", "p" }, "turns://u:p@turn.example:5349" },
        { { "turn:turn.example:3478", "a@b:c", "p/w:@evil.example" }, "turn://a%40b%3Ac:p%2Fw%3A%40evil.example@turn.example:3478" },
        { { "turn:turn.example:3478", "", "" }, "" },          // a TURN server is useless without credentials
        { { "http://turn.example", "u", "p" }, "" },
        { { "stun:", "", "" }, "" },
        { { "stun:user@host", "", "" }, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (OutgoingNegotiation::webrtcbinUri (c.entry), c.uri) << c.entry.url;
}

// webrtcbin itself takes what we give it: the first STUN server, and each TURN
// server with its escaped credentials; what it cannot use is left out.
TEST (OutgoingNegotiation, WebrtcbinTakesTheStunAndTurnServers)
{
    ASSERT_TRUE (GstSupport::initialise());
    GstElement* webrtc = gst_element_factory_make ("webrtcbin", nullptr);
    ASSERT_NE (webrtc, nullptr);
    gst_object_ref_sink (webrtc);

    const std::vector<IceServerEntry> servers {
        { "stun:stun.example", "", "" },
        { "stun:second.example:3478", "", "" }, // webrtcbin holds one
        { "turn:turn.example:3478?transport=udp", "a@b:c", "p/w:@evil.example" },
        { "turns:turn.example", "user", "secret" },
        { "turn:turn.example:3478", "", "" },
        { "http://elsewhere.example", "u", "p" },
    };

    EXPECT_EQ (OutgoingNegotiation::useIceServers (webrtc, servers), 3);

    gchar* stun = nullptr;
    g_object_get (webrtc, "stun-server", &stun, nullptr);
    EXPECT_STREQ (stun, "stun://stun.example:3478");
    g_free (stun);
    gst_object_unref (webrtc);
}
