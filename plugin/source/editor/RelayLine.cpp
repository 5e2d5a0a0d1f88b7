#include "RelayLine.h"

RelayStatus RelayLine::from (const IcecastRelay::Status& status)
{
    using State = IcecastRelay::State;
    using Standing = RelayStatus::Standing;
    auto standing = Standing::off;

    switch (status.state)
    {
        case State::onAir:        standing = Standing::onAir; break;
        case State::connecting:
        case State::retrying:     standing = Standing::working; break;
        case State::loginRefused:
        case State::configError:  standing = Standing::failed; break;
        case State::off:          break;
    }

    return { standing, status.describe(), status.warning };
}
