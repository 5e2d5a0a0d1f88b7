#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#ifndef VORNA_TEST_SUPPORT_DIR
#error "PhoneOffer.h reads tests/support/phone_offer.sdp: define VORNA_TEST_SUPPORT_DIR"
#endif

namespace phone_offer_detail
{
/** phone_offer.sdp, the one offer every test sends (the Python drivers read the
    same file through phone_offer.py). It is kept with plain line ends so that no
    editor or checkout can change it; SDP wants CRLF, put back here. */
inline std::string read()
{
    std::ifstream in (VORNA_TEST_SUPPORT_DIR "/phone_offer.sdp");

    if (! in)
    {
        std::fprintf (stderr, "cannot read %s\n", VORNA_TEST_SUPPORT_DIR "/phone_offer.sdp");
        std::abort();
    }

    std::string sdp, line;

    while (std::getline (in, line))
        if (! line.empty())
            sdp += line + "\r\n";

    return sdp;
}

inline bool startsWith (const std::string& s, const char* prefix) { return s.rfind (prefix, 0) == 0; }

/** The lines of the least offer that can still be answered. */
inline bool keptInMinimal (const std::string& line)
{
    for (const auto* prefix : { "v=", "o=", "s=", "t=", "a=group:", "m=", "c=", "a=ice-ufrag:", "a=ice-pwd:",
                                "a=fingerprint:", "a=setup:", "a=mid:", "a=rtpmap:111 " })
        if (startsWith (line, prefix))
            return true;

    return line == "a=recvonly" || line == "a=rtcp-mux";
}

inline std::string minimal (const std::string& offer)
{
    std::string sdp;

    for (size_t pos = 0, end; (end = offer.find ("\r\n", pos)) != std::string::npos; pos = end + 2)
    {
        const auto line = offer.substr (pos, end - pos);

        if (startsWith (line, "m=audio "))
            sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
        else if (keptInMinimal (line))
            sdp += line + "\r\n";
    }

    return sdp;
}
} // namespace phone_offer_detail

/** A phone's offer as Chromium writes it: receive-only Opus under 111, with RED,
    G722, PCMU, PCMA, comfort noise and DTMF beside it. */
inline const std::string kPhoneOffer = phone_offer_detail::read();

/** The least a phone can offer, cut from the same offer: one receive-only Opus
    track under 111, no other codec, no candidates (they would trickle later). Its
    peer never connects, so an engine answering it holds a pipeline waiting for ICE. */
inline const std::string kMinimalPhoneOffer = phone_offer_detail::minimal (kPhoneOffer);

/** The phone's offer with its media section named `mid` (in the BUNDLE group too). */
inline std::string phoneOfferWithMid (const std::string& mid)
{
    auto sdp = kPhoneOffer;

    for (const std::string from : { "a=group:BUNDLE 0\r\n", "a=mid:0\r\n" })
    {
        const auto pos = sdp.find (from);
        const auto to = from.substr (0, from.size() - 3) + mid + "\r\n";
        sdp.replace (pos, from.size(), to);
    }

    return sdp;
}
