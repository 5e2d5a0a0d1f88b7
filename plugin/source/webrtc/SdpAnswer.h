#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** The SDP rules of our answers, as plain text: which Opus payload type and
    media id an offer asks for, and the edits that give webrtcbin's answer
    exactly the lines phones expect. No GStreamer here, so every rule can be
    tested and fuzzed at string speed. */
class SdpAnswer
{
public:
    static constexpr int defaultPayloadType = 111;

    static constexpr const char* cname = "ovm";
    static constexpr const char* streamId = "ovm-stream";
    static constexpr const char* trackId = "ovm";
    static constexpr const char* opusFmtp = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";

    /** The lines of an SDP text, without their CR LF or LF. */
    static std::vector<std::string> splitLines (const std::string& text);

    /** The payload type to send Opus with: 111 when the offer's first audio
        section maps Opus there, else its first Opus mapping; -1 when it has none. */
    static int opusPayloadType (const std::string& offer);

    /** The payload type of redundant audio (RFC 2198) over Opus in the offer's
        first audio section: a red/48000 mapping whose format parameters name
        opusPayloadType for every block. -1 when there is none, or when the
        offer's red carries anything else, which we would not send. */
    static int redPayloadType (const std::string& offer, int opusPayloadType);

    /** The media id that the answer's audio section carries: the offer's, or "0". */
    static std::string midFor (const std::string& offer);

    /** webrtcbin's answer with exactly the codec line, format parameters, media id
        and stream identity that phones expect; with a redPayloadType, the audio
        section also maps it to red over Opus, its blocks as RedEncoder sends
        them (redundantBlocks earlier ones and the newest). */
    static std::string edit (const std::string& answer, int payloadType, uint32_t ssrc, const std::string& mid,
                             int redPayloadType = -1, int redundantBlocks = 0);
};
