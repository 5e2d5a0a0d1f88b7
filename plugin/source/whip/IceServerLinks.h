#pragma once

#include "webrtc/OutgoingPeer.h"

#include <string>
#include <vector>

/** The ICE servers a WHIP endpoint names in its reply's Link headers:

      Link: <stun:stun.example.net>; rel="ice-server"
      Link: <turn:turn.example.net?transport=udp>; rel="ice-server";
            username="user"; credential="pass"; credential-type="password"

    Each value may hold several links, comma separated; a link's parameters
    are tokens or quoted strings (backslash escapes), names in any case, and
    rel a space-separated list of relation types, its first occurrence the one
    that counts. Only stun:, stuns:, turn: and turns: URLs are kept, TURN only
    with a username and a password credential; anything malformed is skipped
    link by link, never the whole header. A pure function of the text. */
struct IceServerLinks
{
    static std::vector<IceServerEntry> parse (const std::vector<std::string>& linkHeaderValues);

    /** More are ignored: a reply has no business naming dozens. */
    static constexpr size_t maxServers = 8;
    static constexpr size_t maxUrlLength = 512;
};
