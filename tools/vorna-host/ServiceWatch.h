#pragma once

#include "PluginBinary.h"

#include <atomic>
#include <ostream>

/** Follows whether the hosted plug-in serves port 3000, through the C
    function it exports for this (vorna_service_state), so that the host
    prints an address only once it can be reached, and otherwise says why
    it cannot. */
class ServiceWatch
{
public:
    /** binary must stay open for as long as this is polled. */
    explicit ServiceWatch (const PluginBinary& binary);

    /** Reads the state; prints "Not ready: <reason>" to out when the reason
        changes. True once each time the service comes up: the moment to
        print where to listen. A binary without the function counts as up. */
    bool poll (std::ostream& out);

    /** As of the last poll. */
    bool isReady() const noexcept { return ready.load(); }

private:
    int (*const stateFunction) (char*, int);
    std::atomic<bool> ready { false };
    juce::String lastReason;

    JUCE_DECLARE_NON_COPYABLE (ServiceWatch)
};
