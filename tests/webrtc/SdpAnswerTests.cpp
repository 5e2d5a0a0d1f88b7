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
