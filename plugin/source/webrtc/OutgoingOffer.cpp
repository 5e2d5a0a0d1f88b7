#include "webrtc/OutgoingOffer.h"
#include "webrtc/SdpAnswer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace
{
bool startsWith (const std::string& s, const std::string& prefix)
{
    return s.compare (0, prefix.size(), prefix) == 0;
}

std::string lowercase (std::string s)
{
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

/** The payload type a=rtpmap:, a=fmtp: or a=rtcp-fb: names; -1 for any other line. */
int payloadOf (const std::string& line)
{
    for (const char* prefix : { "a=rtpmap:", "a=fmtp:", "a=rtcp-fb:" })
    {
        if (startsWith (line, prefix))
        {
            const auto digits = line.substr (std::string (prefix).size());
            const auto end = digits.find_first_not_of ("0123456789");
            return end == 0 ? -1 : std::atoi (digits.substr (0, end).c_str());
        }
    }

    return -1;
}

/** The codec name, lowercased, that an a=rtpmap: line gives. */
std::string codecOf (const std::string& line)
{
    const auto space = line.find (' ');
    return space == std::string::npos ? std::string() : lowercase (line.substr (space + 1));
}
} // namespace

std::string OutgoingOffer::edit (const std::string& offer, uint32_t ssrc)
{
    const auto opus = std::to_string (opusPayloadType);
    const auto red = std::to_string (redPayloadType);
    const auto ourSsrc = "a=ssrc:" + std::to_string (ssrc) + " ";
    std::string out;
    bool inAudio = false, codecsWritten = false;

    const auto add = [&out] (const std::string& line) { out += line + "\r\n"; };

    for (const auto& line : SdpAnswer::splitLines (offer))
    {
        if (line.empty())
            continue;

        if (startsWith (line, "m="))
        {
            inAudio = startsWith (line, "m=audio ");

            if (inAudio)
            {
                // The port and profile as webrtcbin wrote them; our codecs only.
                const auto words = line.find (' ', line.find (' ', 8) + 1);
                add (line.substr (0, words) + " " + opus + " " + red);
                continue;
            }
        }

        if (! inAudio)
        {
            add (line);
            continue;
        }

        // Ours before the section's first attribute, after its c= line.
        if (startsWith (line, "a=") && ! codecsWritten)
        {
            codecsWritten = true;
            add ("a=rtpmap:" + opus + " OPUS/48000/2");
            add ("a=rtcp-fb:" + opus + " nack");
            add ("a=fmtp:" + opus + " " + SdpAnswer::opusFmtp);
            add ("a=rtpmap:" + red + " red/48000/2");
            add ("a=fmtp:" + red + " " + opus + "/" + opus);
        }

        // webrtcbin's codec lines go (ours are above), with the
        // retransmission stream's group.
        if (payloadOf (line) >= 0 || startsWith (line, "a=ssrc-group:"))
            continue;

        // The retransmission stream's SSRC would announce a stream never sent.
        if (startsWith (line, "a=ssrc:") && ! startsWith (line, ourSsrc))
            continue;

        add (line);
    }

    return out;
}

OutgoingOffer::AnswerTerms OutgoingOffer::readAnswer (const std::string& answer)
{
    AnswerTerms terms;
    bool inAudio = false, seenAudio = false, formatsOk = false, opusMapped = false, redMapped = false;
    bool redWrapsOpus = false, receives = true;
    std::vector<std::string> formats;

    for (const auto& line : SdpAnswer::splitLines (answer))
    {
        if (startsWith (line, "m="))
        {
            if (seenAudio)
                break;

            inAudio = startsWith (line, "m=audio ");

            if (! inAudio)
                continue;

            seenAudio = true;
            size_t pos = 0;

            for (int word = 0; pos != std::string::npos; ++word)
            {
                const auto next = line.find (' ', pos);
                const auto w = line.substr (pos, next == std::string::npos ? std::string::npos : next - pos);

                if (word == 1)
                    formatsOk = w != "0"; // a port of zero refuses the section
                else if (word >= 3)
                    formats.push_back (w);

                pos = next == std::string::npos ? next : next + 1;
            }

            continue;
        }

        if (! inAudio)
            continue;

        if (line == "a=sendonly" || line == "a=inactive")
            receives = false;

        if (payloadOf (line) == opusPayloadType && startsWith (line, "a=rtpmap:"))
            opusMapped = startsWith (codecOf (line), "opus/48000");
        else if (payloadOf (line) == redPayloadType && startsWith (line, "a=rtpmap:"))
            redMapped = startsWith (codecOf (line), "red/48000");
        else if (payloadOf (line) == redPayloadType && startsWith (line, "a=fmtp:"))
            redWrapsOpus = codecOf (line) == std::to_string (opusPayloadType) + "/" + std::to_string (opusPayloadType);
    }

    const auto listed = [&formats] (int pt) { return std::find (formats.begin(), formats.end(), std::to_string (pt)) != formats.end(); };

    if (! seenAudio || ! formatsOk)
        terms.refusal = "ANSWER REFUSES THE AUDIO";
    else if (! listed (opusPayloadType) || ! opusMapped)
        terms.refusal = "ANSWER HAS NO OPUS";
    else if (! receives)
        terms.refusal = "ANSWER DOES NOT RECEIVE";
    else
        terms.usable = true;

    // Without its format line, RED would name no codec inside it.
    terms.red = terms.usable && listed (redPayloadType) && redMapped && redWrapsOpus;
    return terms;
}
