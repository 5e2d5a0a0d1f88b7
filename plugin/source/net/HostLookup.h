#pragma once

#include "core/Cancellation.h"

#include <string>

/** A host name looked up in a way that can be given up on.

    The system's getaddrinfo blocks for as long as a broken DNS keeps it in the
    resolver, and nothing can interrupt it. This asks glibc's own lookup thread
    instead (getaddrinfo_a) and polls it, so that a stop request or a time-out
    ends the wait at once; a request the resolver still works on is left to it
    rather than freed under it. */
class HostLookup
{
public:
    enum class Outcome
    {
        found,
        notFound,       // the resolver answered: no such host, or no address
        timedOut,       // no answer within the limit, or a stop came first
        cannotStart     // the system would not take the request
    };

    struct Result
    {
        Outcome outcome = Outcome::cannotStart;
        std::string address;   // numeric, when found; the name itself if its family is neither IPv4 nor IPv6
    };

    /** The first address of the name for a stream socket, IPv4 or IPv6.
        Asks shouldStop every poll (a stop is seen within pollMs). */
    static Result resolve (const std::string& name, int timeoutMs, const StopCheck& shouldStop);

    /** Whether the text is already an IPv4 or IPv6 address, with nothing to look up. */
    static bool isNumericAddress (const std::string& host) noexcept;

    /** How often a lookup under way is asked whether it has finished. */
    static constexpr int pollMs = 20;
};
