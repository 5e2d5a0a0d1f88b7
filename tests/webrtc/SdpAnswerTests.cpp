// The answer's SDP rules at string level: which payload type and media id each
// kind of real offer gets, and the exact text of the answer once webrtcbin's
// own answer has been edited.

#include "webrtc/SdpAnswer.h"
#include "../support/PhoneOffer.h"

#include <gtest/gtest.h>

namespace
{
// Receive-only offers as the peers write them.
const std::string kChromium = kPhoneOffer;

const std::string kFirefox = "v=0\r\n"
                             "o=mozilla...THIS_IS_SDPARTA-115.6.0 6519486546470345370 0 IN IP4 0.0.0.0\r\n"
                             "s=-\r\n"
                             "t=0 0\r\n"
                             "a=fingerprint:sha-256 1D:3B:52:B3:6F:0A:3C:8E:1A:42:5C:86:06:C6:57:9E:71:DC:7C:6E:62:0B:09:14:51:B8:6E:B4:93:6F:87:AF\r\n"
                             "a=group:BUNDLE 0\r\n"
                             "a=ice-options:trickle\r\n"
                             "a=msid-semantic:WMS *\r\n"
                             "m=audio 9 UDP/TLS/RTP/SAVPF 109 9 0 8 101\r\n"
                             "c=IN IP4 0.0.0.0\r\n"
                             "a=recvonly\r\n"
                             "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
                             "a=fmtp:109 maxplaybackrate=48000;stereo=1;useinbandfec=1\r\n"
                             "a=fmtp:101 0-15\r\n"
                             "a=ice-pwd:9ad5a3a40bbbdb4f8fd5a5c9d7e0e0c3\r\n"
                             "a=ice-ufrag:85a1c9b2\r\n"
                             "a=mid:0\r\n"
                             "a=rtcp-mux\r\n"
                             "a=rtpmap:109 opus/48000/2\r\n"
                             "a=rtpmap:9 G722/8000/1\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n"
                             "a=rtpmap:8 PCMA/8000\r\n"
                             "a=rtpmap:101 telephone-event/8000/1\r\n"
                             "a=setup:actpass\r\n"
                             "a=ssrc:1577426102 cname:{c0d1e9a4-3f1b-4b9e-9a51-5a1e0f7d2c11}\r\n";

const std::string kAiortc = "v=0\r\n"
                            "o=- 4006442086 4006442086 IN IP4 0.0.0.0\r\n"
                            "s=-\r\n"
                            "t=0 0\r\n"
                            "a=group:BUNDLE 0\r\n"
                            "a=msid-semantic:WMS *\r\n"
                            "m=audio 59966 UDP/TLS/RTP/SAVPF 96 0 8\r\n"
                            "c=IN IP4 10.77.0.1\r\n"
                            "a=recvonly\r\n"
                            "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
                            "a=mid:0\r\n"
                            "a=rtcp:9 IN IP4 0.0.0.0\r\n"
                            "a=rtcp-mux\r\n"
                            "a=ssrc:498501676 cname:14875c0e-9f0c-4f6b-ab4d-ce7b9a2045c7\r\n"
                            "a=rtpmap:96 opus/48000/2\r\n"
                            "a=rtpmap:0 PCMU/8000\r\n"
                            "a=rtpmap:8 PCMA/8000\r\n"
                            "a=candidate:41c49a367b69f260933ec15436c8fa3b 1 udp 2130706431 10.77.0.1 59966 typ host\r\n"
                            "a=end-of-candidates\r\n"
                            "a=ice-ufrag:B4jI\r\n"
                            "a=ice-pwd:xRqQQlykCeZQjyBfFpUqjb\r\n"
                            "a=setup:actpass\r\n";

std::string replaced (std::string s, const std::string& from, const std::string& to)
{
    for (size_t pos = 0; (pos = s.find (from, pos)) != std::string::npos; pos += to.size())
        s.replace (pos, from.size(), to);

    return s;
}

/** An answer as webrtcbin writes it, before our edits. */
std::string webrtcbinAnswer (int pt, const std::string& mid)
{
    const auto p = std::to_string (pt);
    return "v=0\r\n"
           "o=- 1620381405443414452 0 IN IP4 0.0.0.0\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=ice-options:trickle\r\n"
           "a=group:BUNDLE " + mid + "\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF " + p + "\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:TwTvZ0Y2oFJWqy3i\r\n"
           "a=ice-pwd:b3vqXc6Lt0oJgrdfQ0yYbEw9qAuWr8Re\r\n"
           "a=mid:" + mid + "\r\n"
           "a=rtcp-mux\r\n"
           "a=setup:active\r\n"
           "a=rtpmap:" + p + " OPUS/48000/2\r\n"
           "a=rtcp-fb:" + p + " nack\r\n"
           "a=fmtp:" + p + " sprop-maxcapturerate=48000\r\n"
           "a=ssrc:3735928559 msid:user1@host-a1b2 webrtctransceiver0\r\n"
           "a=ssrc:3735928559 cname:user1@host-a1b2\r\n"
           "a=sendonly\r\n"
           "a=fingerprint:sha-256 42:2B:D1:DC:88:35:9E:72:42:0E:A7:42:F8:C5:BE:5B:F9:E1:3D:B3:7C:26:86:07:B6:F3:2E:9E:A8:AF:E9:4A\r\n";
}

/** The same answer as phones must get it, for SSRC 42. */
std::string editedAnswer (int pt, const std::string& mid)
{
    const auto p = std::to_string (pt);
    return "v=0\r\n"
           "o=- 1620381405443414452 0 IN IP4 0.0.0.0\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=ice-options:trickle\r\n"
           "a=group:BUNDLE " + mid + "\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF " + p + "\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:TwTvZ0Y2oFJWqy3i\r\n"
           "a=ice-pwd:b3vqXc6Lt0oJgrdfQ0yYbEw9qAuWr8Re\r\n"
           "a=mid:" + mid + "\r\n"
           "a=rtcp-mux\r\n"
           "a=setup:active\r\n"
           "a=rtpmap:" + p + " opus/48000/2\r\n"
           "a=fmtp:" + p + " minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1\r\n"
           "a=rtcp-fb:" + p + " nack\r\n"
           "a=sendonly\r\n"
           "a=fingerprint:sha-256 42:2B:D1:DC:88:35:9E:72:42:0E:A7:42:F8:C5:BE:5B:F9:E1:3D:B3:7C:26:86:07:B6:F3:2E:9E:A8:AF:E9:4A\r\n"
           "a=ssrc:42 cname:ovm\r\n"
           "a=ssrc:42 msid:ovm-stream ovm\r\n"
           "a=msid:ovm-stream ovm\r\n";
}
} // namespace

TEST (SdpAnswer, EachOfferGetsItsPayloadTypeMediaIdAndExactAnswer)
{
    const struct
    {
        const char* name;
        std::string offer;
        int payloadType;   // -1: the offer cannot be answered
        std::string mid;
        std::string midWebrtcbinUsed;
    } cases[] = {
        { "Chromium", kChromium, 111, "0", "0" },
        { "Firefox", kFirefox, 109, "0", "0" },
        { "aiortc", kAiortc, 96, "0", "0" },
        { "Opus twice, 111 preferred", replaced (kAiortc, "a=rtpmap:0 PCMU/8000", "a=rtpmap:111 opus/48000/2"), 111, "0", "0" },
        { "Opus in capitals", replaced (kChromium, "opus/48000/2", "OPUS/48000/2"), 111, "0", "0" },
        { "a media id of its own", replaced (kChromium, "a=mid:0", "a=mid:audio"), 111, "audio", "0" },
        { "LF line ends", replaced (kFirefox, "\r\n", "\n"), 109, "0", "0" },
        { "no Opus", replaced (kChromium, "opus/48000/2", "speex/48000"), -1, "0", "0" },
        { "Opus at another clock", replaced (kChromium, "opus/48000/2", "opus/16000/2"), -1, "0", "0" },
        { "video only", replaced (kChromium, "m=audio", "m=video"), -1, "0", "0" },
        { "Opus only in a later video section", "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:v\r\na=rtpmap:96 opus/48000/2\r\n", -1, "0", "0" },
        { "a mid of the next section", "v=0\r\nm=audio 9 RTP/AVP 0\r\nm=video 9 RTP/AVP 96\r\na=mid:v\r\n", -1, "0", "0" },
        { "garbage", "hello\r\n\x01\x02\xff", -1, "0", "0" },
        { "payload type out of range", replaced (kChromium, "a=rtpmap:111 opus", "a=rtpmap:300 opus"), -1, "0", "0" },
        { "empty", "", -1, "0", "0" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (SdpAnswer::opusPayloadType (c.offer), c.payloadType) << c.name;
        EXPECT_EQ (SdpAnswer::midFor (c.offer), c.mid) << c.name;

        if (c.payloadType < 0)
            continue;

        const auto answer = SdpAnswer::edit (webrtcbinAnswer (c.payloadType, c.midWebrtcbinUsed), c.payloadType, 42, c.mid);
        EXPECT_EQ (answer, editedAnswer (c.payloadType, c.mid)) << c.name;
    }
}

// Only the first audio section is ours; anything else in the answer keeps its
// lines, and a BUNDLE group names the renamed section by its new id.
TEST (SdpAnswer, EditsOnlyTheFirstAudioSection)
{
    const auto raw = webrtcbinAnswer (111, "0") + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=ssrc:7 cname:x\r\n";
    const auto answer = SdpAnswer::edit (replaced (raw, "a=group:BUNDLE 0", "a=group:BUNDLE 0 1"), 111, 42, "a0");

    EXPECT_NE (answer.find ("a=group:BUNDLE a0 1\r\n"), std::string::npos) << answer;
    EXPECT_NE (answer.find ("a=msid:ovm-stream ovm\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=ssrc:7 cname:x\r\n"),
               std::string::npos) << answer;
}

// Redundant audio (RFC 2198) is answered only where every block of the
// offer's red is the Opus we send; anything else gets the plain answer.
TEST (SdpAnswer, RedIsAnsweredOnlyOverTheOpusWeSend)
{
    const auto firefoxWithRed = replaced (kFirefox, "a=rtpmap:109 opus/48000/2\r\n",
                                          "a=rtpmap:109 opus/48000/2\r\na=rtpmap:120 red/48000/2\r\na=fmtp:120 109/109/109\r\n");
    const struct
    {
        const char* name;
        std::string offer;
        int redPayloadType;
    } cases[] = {
        { "Chromium: red over 111", kChromium, 63 },
        { "Firefox: no red", kFirefox, -1 },
        { "aiortc: no red", kAiortc, -1 },
        { "red over Firefox's 109, three blocks", firefoxWithRed, 120 },
        { "red in capitals, no channel count", replaced (kChromium, "red/48000/2", "RED/48000"), 63 },
        { "red over another codec", replaced (kChromium, "a=fmtp:63 111/111", "a=fmtp:63 0/0"), -1 },
        { "red mixing Opus with another codec", replaced (kChromium, "a=fmtp:63 111/111", "a=fmtp:63 111/0"), -1 },
        { "red over a type with 111 in its digits", replaced (kChromium, "a=fmtp:63 111/111", "a=fmtp:63 1111/111"), -1 },
        { "red with an empty block", replaced (kChromium, "a=fmtp:63 111/111", "a=fmtp:63 111/"), -1 },
        { "red without its blocks named", replaced (kChromium, "a=fmtp:63 111/111\r\n", ""), -1 },
        { "red at another clock", replaced (kChromium, "red/48000/2", "red/8000"), -1 },
        { "red over an Opus we do not send", replaced (kFirefox, "a=rtpmap:109 opus/48000/2\r\n",
                                                       "a=rtpmap:109 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"), -1 },
        { "red on Opus's own type", replaced (kChromium, "a=rtpmap:63 red/48000/2", "a=rtpmap:111 red/48000/2"), -1 },
        { "red only in a later section", replaced (kChromium, "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n", "")
                                         + "m=audio 9 UDP/TLS/RTP/SAVPF 63\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n", -1 },
        { "red's type out of range", replaced (replaced (kChromium, "a=rtpmap:63 ", "a=rtpmap:319 "), "a=fmtp:63 ", "a=fmtp:319 "), -1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SdpAnswer::redPayloadType (c.offer, SdpAnswer::opusPayloadType (c.offer)), c.redPayloadType) << c.name;

    EXPECT_EQ (SdpAnswer::redPayloadType (kChromium, -1), -1);
}

// The answer with red: its type listed after Opus's, mapped, and its blocks
// named as we send them; NACK stays on Opus. Without red, or with red on
// Opus's own type, the answer is the plain one byte for byte.
TEST (SdpAnswer, AnswerWithRedAddsItsLinesAndNothingElse)
{
    const auto withRed = [] (int pt, const std::string& red, const std::string& blocks)
    {
        const auto p = std::to_string (pt);
        return replaced (replaced (editedAnswer (pt, "0"), "SAVPF " + p + "\r\n", "SAVPF " + p + " " + red + "\r\n"),
                         "a=ssrc:42 cname:ovm\r\n",
                         "a=rtpmap:" + red + " red/48000/2\r\na=fmtp:" + red + " " + blocks + "\r\na=ssrc:42 cname:ovm\r\n");
    };

    const struct
    {
        const char* name;
        std::string webrtcbin;
        int payloadType, redPayloadType, redundantBlocks;
        std::string expected;
    } cases[] = {
        { "Chromium, two earlier blocks", webrtcbinAnswer (111, "0"), 111, 63, 2, withRed (111, "63", "111/111/111") },
        { "one earlier block", webrtcbinAnswer (111, "0"), 111, 63, 1, withRed (111, "63", "111/111") },
        { "Firefox's numbers", webrtcbinAnswer (109, "0"), 109, 120, 2, withRed (109, "120", "109/109/109") },
        { "red already listed and mapped by webrtcbin",
          replaced (replaced (webrtcbinAnswer (111, "0"), "SAVPF 111\r\n", "SAVPF 111 63\r\n"), "a=sendonly\r\n",
                    "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=sendonly\r\n"),
          111, 63, 2, withRed (111, "63", "111/111/111") },
        { "no red", webrtcbinAnswer (111, "0"), 111, -1, 2, editedAnswer (111, "0") },
        { "red on Opus's own type", webrtcbinAnswer (111, "0"), 111, 111, 2, editedAnswer (111, "0") },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SdpAnswer::edit (c.webrtcbin, c.payloadType, 42, "0", c.redPayloadType, c.redundantBlocks), c.expected)
            << c.name;
}
