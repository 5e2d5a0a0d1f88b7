#pragma once

#include "RelayStatus.h"
#include "relay/IcecastRelay.h"
#include "whip/WhipStatus.h"

/** How the listen screen shows one reading of the relay: the line the relay
    describes itself with, the standing that picks its colour, and its warning.
    The one place that knows both the relay's states and the screen's. */
struct RelayLine
{
    static RelayStatus from (const IcecastRelay::Status&);

    /** The relay's line and the WHIP client's under it. */
    static RelayStatus from (const IcecastRelay::Status&, const WhipStatus&);
};
