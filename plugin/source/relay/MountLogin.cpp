/*
 * Prepares a libshout handle for one source connection, opens it and polls until the server
 * answers or the time runs out. Settings come first, and a refused one ends the attempt before
 * anything is opened. The open then runs either here or through the TLS helper, and both paths
 * feed one result code into the same wait loop. The outcome goes back as flags and a short reason
 * text; the flags also tell the caller whether the handle is still its own.
 */
#include "MountLogin.h"

#include <shout/shout.h>

#include <chrono>
#include <thread>

namespace
{
// These texts end up in the relay line: SHOUTERR_NOCONNECT reads there as RELAY RETRYING (CANNOT
// CONNECT). A code without a text of its own keeps its number.
juce::String describeShoutError (int code)
{
    switch (code)
    {
        case SHOUTERR_NOCONNECT:   return "cannot connect";
        case SHOUTERR_SOCKET:      return "connection lost";
        case SHOUTERR_NOTLS:       return "server has no TLS";
        case SHOUTERR_TLSBADCERT:  return "bad TLS certificate";
        case SHOUTERR_UNSUPPORTED: return "TLS not available";
        case SHOUTERR_MALLOC:      return "out of memory";
        default:                   return "error " + juce::String (code);
    }
}
} // namespace

// The configuration is held by reference and must outlive this object; the stream figures are
// copied.
MountLogin::MountLogin (const RelayConfig& c, const Stream& s, int timeoutMs)
    : config (c), stream (s), connectTimeoutMs (timeoutMs)
{
}

juce::String MountLogin::setUp (shout_t& handle, const juce::String& address) const
{
    auto* s = &handle;
    const juce::String agent ("VORNA/" JucePlugin_VersionString);

    // The chain stops at the first setting refused. Non-blocking mode must be set before the open,
    // or shout_open would hold the thread while it connects and a stop would go unnoticed.
    const bool ok = shout_set_host (s, address.toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_port (s, (unsigned short) config.getPort()) == SHOUTERR_SUCCESS
                 && shout_set_mount (s, config.getMount().toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_user (s, config.getUser().toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_password (s, config.getPassword().toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_protocol (s, SHOUT_PROTOCOL_HTTP) == SHOUTERR_SUCCESS
                 && shout_set_content_format (s, SHOUT_FORMAT_MP3, SHOUT_USAGE_AUDIO, nullptr) == SHOUTERR_SUCCESS
                 && shout_set_public (s, 0) == SHOUTERR_SUCCESS
                 && shout_set_agent (s, agent.toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_meta (s, SHOUT_META_NAME, "VORNA") == SHOUTERR_SUCCESS
                 && shout_set_audio_info (s, SHOUT_AI_BITRATE, juce::String (stream.bitrateKbps).toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_audio_info (s, SHOUT_AI_SAMPLERATE, juce::String (stream.sampleRate).toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_audio_info (s, SHOUT_AI_CHANNELS, juce::String (stream.channels).toRawUTF8()) == SHOUTERR_SUCCESS
                 && shout_set_nonblocking (s, 1) == SHOUTERR_SUCCESS;

    if (! ok)
        return "cannot set up the connection";

    // Outside the chain so that its own code reaches the reason: a libshout built without TLS
    // gives "TLS not available" instead of the general text.
    if (const int tls = shout_set_tls (s, config.usesTls() ? SHOUT_TLS_RFC2818 : SHOUT_TLS_DISABLED);
        tls != SHOUTERR_SUCCESS)
        return describeShoutError (tls);

    return {};
}

MountLogin::Result MountLogin::connect (shout_t& handle, const juce::String& address, TlsOpenHelper* lookupInLibrary,
                                        const StopCheck& shouldStop) const
{
    Result out;
    out.reason = setUp (handle, address);

    if (out.reason.isNotEmpty())
        return out;

    // The helper's wait counts against the same time-out as the connection.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (connectTimeoutMs);
    // With a time-out of 10 s and 3 s spent in the helper, the wait loop has 7 s left.
    int r = SHOUTERR_BUSY;

    if (lookupInLibrary == nullptr)
    {
        r = shout_open (&handle);
    }
    else
    {
        switch (lookupInLibrary->open (handle, connectTimeoutMs, shouldStop, r))
        {
            case TlsOpenHelper::Outcome::opened:
                break;

            case TlsOpenHelper::Outcome::noThread:
                out.reason = "out of threads";
                return out;

            case TlsOpenHelper::Outcome::abandoned:
                out.handleAbandoned = true;
                [[fallthrough]];

            // Shares the reason with the case above but leaves handleAbandoned false, so the
            // caller keeps the handle.
            case TlsOpenHelper::Outcome::earlierOneWaits:
                out.reason = "host lookup timed out";
                return out;
        }
    }

    while (r == SHOUTERR_BUSY || r == SHOUTERR_RETRY)
    {
        // Asked before the deadline, so a stop returns with an empty reason even when the time has
        // also run out.
        if (shouldStop && shouldStop())
            return out;

        if (std::chrono::steady_clock::now() >= end)
        {
            out.reason = "no answer from the server";
            return out;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
        r = shout_get_connected (&handle);
    }

    if (r == SHOUTERR_NOLOGIN)
    {
        // Icecast answers a wrong password and a mount that already has a
        // source alike; libshout reports both as a refused login.
        out.loginRefused = true;
        out.reason = "wrong user or password, or the mount is in use";
        return out;
    }

    // An open that completes at once gives SHOUTERR_SUCCESS, a polled one SHOUTERR_CONNECTED; both
    // mean the login was taken.
    if (r != SHOUTERR_CONNECTED && r != SHOUTERR_SUCCESS)
    {
        // Without blocking, a refused or unreachable server shows as a socket
        // error of the connection that never was.
        out.reason = describeShoutError (r == SHOUTERR_SOCKET ? SHOUTERR_NOCONNECT : r);
        return out;
    }

    out.connected = true;
    return out;
}
