// The answer's SDP rules on any text, at string speed: the payload type and
// media id read from an offer, and the edits of an answer. Whatever comes in,
// an edited answer has exactly one Opus mapping with our format parameters and
// our stream identity in its audio section, lines end in CR LF, and no line of
// ours carries a line break of the input.

#include "webrtc/SdpAnswer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
void check (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "SDP rule broken: %s\n", what);
        std::abort();
    }
}

int count (const std::string& text, const std::string& needle)
{
    int n = 0;

    for (size_t pos = 0; (pos = text.find (needle, pos)) != std::string::npos; pos += needle.size())
        ++n;

    return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string input (reinterpret_cast<const char*> (data), size);

    const int pt = SdpAnswer::opusPayloadType (input);
    check (pt >= -1 && pt <= 127, "payload type in range");

    const auto mid = SdpAnswer::midFor (input);
    check (mid.find_first_of ("\r\n") == std::string::npos, "a media id of one line");

    // The input as webrtcbin's answer, edited for whatever the offer asked.
    const int answerPt = pt >= 0 ? pt : SdpAnswer::defaultPayloadType;
    const auto edited = SdpAnswer::edit (input, answerPt, 42, mid);

    check (edited.empty() || edited.size() >= 2, "whole lines");
    check (edited.empty() || edited.compare (edited.size() - 2, 2, "\r\n") == 0, "lines end in CR LF");
    check (edited.find ("\r\n\r\n") == std::string::npos && edited.rfind ("\r\n", 0) != 0, "no empty lines");

    const bool hasAudio = input.find ("\nm=audio") != std::string::npos || input.rfind ("m=audio", 0) == 0;

    if (hasAudio)
    {
        const auto p = std::to_string (answerPt);
        check (count (edited, "\r\na=msid:ovm-stream ovm\r\n") + (edited.rfind ("a=msid:ovm-stream ovm\r\n", 0) == 0 ? 1 : 0) == 1,
               "one stream identity");
        check (count (edited, "a=ssrc:42 cname:ovm\r\n") == 1, "one SSRC cname");
        check (count (edited, "a=fmtp:" + p + " minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1\r\n")
                   == count (edited, "a=rtpmap:" + p + " opus/48000/2\r\n"),
               "every Opus mapping with our format parameters");
    }

    return 0;
}
