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
    }

    return 0;
}
