#pragma once

#include <cstdint>

/** Which state of "who may listen" a request was checked under: a count that
    moves on with every switch (private mode turned on or off, a new key).

    The check and the joining are two moments: a request checked against the
    old key may become a listener or a peer just after the switch dropped
    everybody. So every lane and the WebRTC engine keep the first generation
    they still admit, raised by the switch's drop and compared when a request
    joins, both under the lock that guards its members: a request checked
    before a switch either joins before the drop, and goes with it, or is
    refused when it comes to join. */
using AccessGeneration = uint64_t;

/** What a request that passed no key check carries (a test's, or a route's
    that has no such check): it is admitted wherever it joins. */
constexpr AccessGeneration uncheckedAccess = ~AccessGeneration (0);
