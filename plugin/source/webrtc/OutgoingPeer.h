#pragma once

#include <string>

/** One ICE server from a WHIP 201's Link header. */
struct IceServerEntry
{
    std::string url;          // "stun:host:port", "turn:host:port?transport=udp|tcp", "turns:host:port"
    std::string username;     // empty for STUN
    std::string credential;   // never printed or logged
};

enum class OutgoingState { idle, gathering, offered, connecting, connected, failed };
