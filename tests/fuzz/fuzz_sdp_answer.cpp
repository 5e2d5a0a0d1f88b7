// The answer's SDP rules on any text, at string speed: the payload type and
// media id read from an offer, and the edits of an answer. Whatever comes in,
// an edited answer has exactly one Opus mapping with our format parameters and
// our stream identity in its audio section, lines end in CR LF, and no line of
// ours carries a line break of the input. Edited for red as well, it has red's
// mapping and blocks once, its type listed once on the media line.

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

std::string replaced (std::string s, char from, char to)
{
    for (auto& c : s)
        c = c == from ? to : c;

    return s;
}

void checkAnswer (const std::string& edited, int answerPt, int redPt)
{
    check (edited.empty() || edited.size() >= 2, "whole lines");
    check (edited.empty() || edited.compare (edited.size() - 2, 2, "\r\n") == 0, "lines end in CR LF");
    check (edited.find ("\r\n\r\n") == std::string::npos && edited.rfind ("\r\n", 0) != 0, "no empty lines");

    // Our lines are all in the first audio section; other sections keep theirs.
    std::string audio;
    bool inAudio = false;

    for (const auto& line : SdpAnswer::splitLines (edited))
    {
        if (line.rfind ("m=", 0) == 0)
        {
            if (inAudio)
                break;

            inAudio = line.rfind ("m=audio", 0) == 0;
        }

        if (inAudio)
            audio += line + "\n";
    }

    if (! audio.empty())
    {
        const auto p = std::to_string (answerPt);
        check (count (audio, "\na=msid:") == 1 && count (audio, "\na=msid:ovm-stream ovm\n") == 1, "one stream identity");
        check (count (audio, "\na=ssrc:") == 2 && count (audio, "\na=ssrc:42 cname:ovm\n") == 1, "our SSRC only");
        check (count (audio, "\na=fmtp:" + p + " ") == count (audio, "\na=rtpmap:" + p + " "), "an fmtp for every Opus mapping");
        check (count (audio, "\na=fmtp:" + p + " ") == count (audio, "\na=fmtp:" + p + " " + SdpAnswer::opusFmtp + "\n"),
               "our format parameters only");

        if (redPt >= 0 && redPt != answerPt)
        {
            const auto r = std::to_string (redPt);
            check (count (audio, "\na=rtpmap:" + r + " ") == 1 && count (audio, "\na=rtpmap:" + r + " red/48000/2\n") == 1,
                   "red mapped once");
            check (count (audio, "\na=fmtp:" + r + " ") == 1 && count (audio, "\na=fmtp:" + r + " " + p + "/" + p + "/" + p + "\n") == 1,
                   "red's blocks named once");

            // Formats are the media line's words from the fourth on.
            const auto words = SdpAnswer::splitLines (replaced (audio.substr (0, audio.find ('\n')), ' ', '\n'));
            int listed = 0;

            for (size_t i = 3; i < words.size(); ++i)
                listed += words[i] == r ? 1 : 0;

            check (listed == 1 || (words.size() <= 3 && words.back() == r), "red listed once on the media line");
        }
    }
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
    checkAnswer (SdpAnswer::edit (input, answerPt, 42, mid), answerPt, -1);

    const int red = SdpAnswer::redPayloadType (input, answerPt);
    check (red == -1 || (red >= 0 && red <= 127 && red != answerPt), "red's type in range and not Opus's");

    // And with red, whether the input offered it or not.
    const int redPt = red >= 0 ? red : (answerPt == 63 ? 64 : 63);
    checkAnswer (SdpAnswer::edit (input, answerPt, 42, mid, redPt, 2), answerPt, redPt);
    return 0;
}
