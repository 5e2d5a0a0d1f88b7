#include "webrtc/SdpAnswer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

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

/** The BUNDLE line with oldMid replaced by newMid. */
std::string renameInGroup (const std::string& line, const std::string& oldMid, const std::string& newMid)
{
    std::string rebuilt;
    size_t pos = 0;

    while (pos <= line.size())
    {
        auto end = line.find (' ', pos);

        if (end == std::string::npos)
            end = line.size();

        const auto word = line.substr (pos, end - pos);
        rebuilt += (rebuilt.empty() ? "" : " ") + (word == oldMid ? newMid : word);
        pos = end + 1;
    }

    return rebuilt;
}
/** The media line with this format at the end of its list, unless it is listed. */
std::string withFormat (const std::string& line, const std::string& format)
{
    size_t pos = 0;

    for (int word = 0; pos <= line.size(); ++word)
    {
        auto end = line.find (' ', pos);

        if (end == std::string::npos)
            end = line.size();

        if (word >= 3 && line.compare (pos, end - pos, format) == 0 && end - pos == format.size())
            return line;

        pos = end + 1;
    }

    return line + " " + format;
}
} // namespace

std::vector<std::string> SdpAnswer::splitLines (const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;

    while (pos < text.size())
    {
        auto end = text.find ('\n', pos);

        if (end == std::string::npos)
            end = text.size();

        auto line = text.substr (pos, end - pos);

        if (! line.empty() && line.back() == '\r')
            line.pop_back();

        lines.push_back (std::move (line));
        pos = end + 1;
    }

    return lines;
}

// Most phones map Opus to 111, but other peers choose their own number and
// only decode what arrives under it.
int SdpAnswer::opusPayloadType (const std::string& offer)
{
    bool inAudio = false;
    int found = -1;

    for (const auto& line : splitLines (offer))
    {
        if (startsWith (line, "m="))
        {
            if (found >= 0)
                break;

            inAudio = startsWith (line, "m=audio");
            continue;
        }

        if (! inAudio || ! startsWith (line, "a=rtpmap:"))
            continue;

        const auto space = line.find (' ');

        if (space == std::string::npos)
            continue;

        const auto pt = std::atoi (line.c_str() + 9);
        const auto codec = lowercase (line.substr (space + 1));

        if (startsWith (codec, "opus/48000") && pt >= 0 && pt <= 127)
        {
            if (pt == defaultPayloadType)
                return pt;

            if (found < 0)
                found = pt;
        }
    }

    return found;
}

// Chromium offers red by default (a=rtpmap:63 red/48000/2, a=fmtp:63 111/111).
int SdpAnswer::redPayloadType (const std::string& offer, int opusType)
{
    if (opusType < 0 || opusType > 127)
        return -1;

    bool inAudio = false;
    bool seenAudio = false;
    std::vector<int> mapped;              // red's payload types, in order
    std::vector<std::string> parameters;  // a=fmtp:<pt> <value>, for every type

    for (const auto& line : splitLines (offer))
    {
        if (startsWith (line, "m="))
        {
            if (seenAudio)
                break;

            inAudio = seenAudio = startsWith (line, "m=audio");
            continue;
        }

        if (! inAudio)
            continue;

        const bool isMap = startsWith (line, "a=rtpmap:");

        if (! isMap && ! startsWith (line, "a=fmtp:"))
            continue;

        const auto start = isMap ? 9u : 7u;
        const auto space = line.find (' ');

        if (space == std::string::npos || space == start || line.find_first_not_of ("0123456789", start) != space
            || space - start > 3)
            continue;

        const auto pt = std::atoi (line.c_str() + start);

        if (pt > 127 || pt == opusType)
            continue;

        if (isMap)
        {
            const auto codec = lowercase (line.substr (space + 1));

            if (codec == "red/48000" || codec == "red/48000/2")
                mapped.push_back (pt);
        }
        else
        {
            parameters.push_back (line.substr (start));
        }
    }

    // Every block, the newest and the earlier ones, must be our Opus.
    const auto opus = std::to_string (opusType);

    for (const auto pt : mapped)
    {
        for (const auto& p : parameters)
        {
            const auto prefix = std::to_string (pt) + " ";

            if (! startsWith (p, prefix))
                continue;

            const auto blocks = p.substr (prefix.size());
            bool allOpus = ! blocks.empty();
            size_t pos = 0;

            while (allOpus && pos <= blocks.size())
            {
                auto end = blocks.find ('/', pos);

                if (end == std::string::npos)
                    end = blocks.size();

                allOpus = blocks.compare (pos, end - pos, opus) == 0 && end - pos == opus.size();
                pos = end + 1;
            }

            if (allOpus)
                return pt;
        }
    }

    return -1;
}

std::string SdpAnswer::midFor (const std::string& offer)
{
    const auto audio = offer.find ("m=audio");

    if (audio == std::string::npos)
        return "0";

    const auto nextSection = offer.find ("\nm=", audio);
    const auto mid = offer.find ("a=mid:", audio);

    if (mid == std::string::npos || (nextSection != std::string::npos && mid > nextSection))
        return "0";

    const auto start = mid + 6;
    const auto end = offer.find_first_of ("\r\n", start);
    return offer.substr (start, end == std::string::npos ? std::string::npos : end - start);
}

std::string SdpAnswer::edit (const std::string& answer, int payloadType, uint32_t ssrc, const std::string& mid,
                             int redPayloadType, int redundantBlocks)
{
    const bool withRed = redPayloadType >= 0 && redPayloadType <= 127 && redPayloadType != payloadType;
    const auto red = std::to_string (redPayloadType);
    const auto pt = std::to_string (payloadType);
    const auto ssrcText = std::to_string (ssrc);
    const auto rtpmapPrefix = "a=rtpmap:" + pt + " ";
    const auto fmtpPrefix = "a=fmtp:" + pt + " ";
    std::vector<std::string> out;
    std::string oldMid;
    bool inAudio = false;
    bool seenAudio = false;

    auto finishAudio = [&]
    {
        if (withRed)
        {
            auto blocks = pt;

            for (int i = 0; i < redundantBlocks; ++i)
                blocks += "/" + pt;

            out.push_back ("a=rtpmap:" + red + " red/48000/2");
            out.push_back ("a=fmtp:" + red + " " + blocks);
        }

        out.push_back ("a=ssrc:" + ssrcText + " cname:" + cname);
        out.push_back ("a=ssrc:" + ssrcText + " msid:" + streamId + " " + trackId);
        out.push_back (std::string ("a=msid:") + streamId + " " + trackId);
    };

    for (const auto& line : splitLines (answer))
    {
        if (line.empty())
            continue;

        if (startsWith (line, "m="))
        {
            if (inAudio)
                finishAudio();

            inAudio = ! seenAudio && startsWith (line, "m=audio");
            seenAudio = seenAudio || inAudio;
            out.push_back (inAudio && withRed ? withFormat (line, red) : line);
            continue;
        }

        if (! inAudio)
        {
            out.push_back (line);
            continue;
        }

        if (startsWith (line, "a=ssrc:") || startsWith (line, "a=msid:") || startsWith (line, fmtpPrefix))
            continue;

        if (withRed && (startsWith (line, "a=rtpmap:" + red + " ") || startsWith (line, "a=fmtp:" + red + " ")))
            continue;

        if (startsWith (line, "a=mid:"))
        {
            oldMid = line.substr (6);
            out.push_back ("a=mid:" + mid);
            continue;
        }

        if (startsWith (line, rtpmapPrefix))
        {
            out.push_back (rtpmapPrefix + "opus/48000/2");
            out.push_back (fmtpPrefix + opusFmtp);
            continue;
        }

        out.push_back (line);
    }

    if (inAudio)
        finishAudio();

    std::string text;

    for (const auto& line : out)
    {
        const bool renamed = ! oldMid.empty() && oldMid != mid && startsWith (line, "a=group:BUNDLE");
        text += (renamed ? renameInGroup (line, oldMid, mid) : line) + "\r\n";
    }

    return text;
}
