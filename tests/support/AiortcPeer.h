#pragma once

#include "PeerProcess.h"
#include "TestNetwork.h"
#include "webrtc/WebRtcStreamer.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

// How long to wait for an aiortc peer, a Python process: to start and make its
// offer, to answer a command, and to finish ICE and DTLS. On a busy machine
// these take seconds; the waits end as soon as the peer is there.
inline constexpr int kPeerStartMs = 30000;
inline constexpr int kPeerReplyMs = 10000;
inline constexpr int kPeerConnectMs = 20000;

inline juce::var parseJsonLine (const std::string& line) { return juce::JSON::parse (juce::String (line)); }

/** A phone played by aiortc (aiortc_peer.py), spoken to in JSON lines: it makes
    a receive-only Opus offer, takes the answer, and reports what it heard. */
struct AiortcPeer : PeerProcess
{
    AiortcPeer() : PeerProcess ((requireTestNetwork(), std::vector<std::string> { "/usr/bin/python3", VORNA_TEST_SUPPORT_DIR "/aiortc_peer.py" })) {}

    std::string offer() { return parseJsonLine (waitFor ("\"offer\"", kPeerStartMs))["offer"].toString().toStdString(); }

    bool answer (const std::string& sdp)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("answer", juce::String (sdp));
        return send (juce::JSON::toString (juce::var (o.get()), true).toStdString());
    }

    /** Offers to the engine and hands the answer over; the answer, or empty
        when the engine refused the offer or the peer could not be told. */
    std::string connectTo (WebRtcStreamer& streamer)
    {
        const auto sdp = streamer.handleOffer (offer());
        return ! sdp.empty() && answer (sdp) ? sdp : std::string();
    }

    /** Sends one command and waits for the reply line that names replyKey. */
    juce::var command (const std::string& json, const std::string& replyKey, int timeoutMs = kPeerReplyMs)
    {
        send (json);
        return parseJsonLine (waitFor ("\"" + replyKey + "\"", timeoutMs));
    }

    juce::var report() { return command ("{\"cmd\": \"report\"}", "frames"); }
};
