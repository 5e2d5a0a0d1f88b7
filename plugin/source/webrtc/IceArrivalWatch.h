#pragma once

#include <cstdint>
#include <vector>

typedef struct _GObject GObject;

/** Tells whether anything has arrived on a peer's ICE connection: RTCP, DTLS,
    or the STUN binding requests that a live browser sends every few seconds to
    keep its consent to send (RFC 7675). ICE handles those inside libnice,
    unseen by the pipeline, so this asks the kernel instead: each UDP socket
    remembers when the last datagram read from it arrived (SIOCGSTAMP), and a
    changed time means the phone was heard.

    Used from one thread at a time. */
class IceArrivalWatch
{
public:
    IceArrivalWatch() = default;
    ~IceArrivalWatch();

    /** Starts watching the sockets of this ICE agent's stream (a reference to
        each is kept, so their descriptors stay theirs). False when the agent
        gives none, or libnice's calls cannot be found. */
    bool watch (GObject* niceAgent, unsigned streamId);

    /** True when a datagram arrived on any watched socket since the last call
        or since watch(). */
    bool heardSinceLastCheck() noexcept;

    IceArrivalWatch (const IceArrivalWatch&) = delete;
    IceArrivalWatch& operator= (const IceArrivalWatch&) = delete;

private:
    struct Watched
    {
        GObject* socket;     // a GSocket; own reference
        int fd;              // the socket's, valid while the reference is held
        int64_t lastUs = -1; // arrival of the last datagram read, -1 before any stamp
    };

    std::vector<Watched> sockets;
};
