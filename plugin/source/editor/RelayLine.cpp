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

    RelayStatus shown;
    shown.standing = standing;
    shown.line = status.describe();
    shown.warning = status.warning;
    return shown;
}

RelayStatus RelayLine::from (const IcecastRelay::Status& relay, const WhipStatus& whip)
{
    using State = WhipStatus::State;
    using Standing = RelayStatus::Standing;
    auto shown = from (relay);

    switch (whip.state)
    {
        case State::onAir:      shown.whipStanding = Standing::onAir; break;
        case State::connecting:
        case State::retrying:   shown.whipStanding = Standing::working; break;
        case State::failed:     shown.whipStanding = Standing::failed; break;
        case State::off:        return shown;
    }

    shown.whipLine = whip.describe();
    return shown;
}
