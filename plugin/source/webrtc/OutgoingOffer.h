#pragma once

#include <cstdint>
#include <string>

/** The SDP rules of the offers we make to a server that takes our track (an
    SFU's ingest), as plain text, and what we read back from its answer.

    The offer has one send-only audio section: Opus in stereo, RED around Opus
    (RFC 2198) as a second choice for a server that can carry it, and NACK, so
    that the server may ask for a lost packet again as a phone does. Nothing
    else: no RTX, which would be a second stream nobody reads. */
class OutgoingOffer
{
public:
    static constexpr int opusPayloadType = 111;
    static constexpr int redPayloadType = 63;

    /** webrtcbin's offer with exactly those codecs and their parameters. */
    static std::string edit (const std::string& offer, uint32_t ssrc);

    /** What the server's answer says we may send. */
    struct AnswerTerms
    {
        bool usable = false;   // Opus under our payload type, and the server receives
        bool red = false;      // RED kept, under our payload type, around our Opus
        std::string refusal;   // why not usable, in a few words
    };

    static AnswerTerms readAnswer (const std::string& answer);

    OutgoingOffer() = delete;
};
