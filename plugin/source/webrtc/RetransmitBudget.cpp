#include "webrtc/RetransmitBudget.h"

#include <algorithm>

RetransmitBudget::RetransmitBudget() noexcept = default;

void RetransmitBudget::refill (int64_t nowMs) noexcept
{
    if (refilledAtMs >= 0 && nowMs > refilledAtMs)
        tokens = std::min<double> (burst, tokens + (double) (nowMs - refilledAtMs) * packetsPerSecond / 1000.0);

    if (refilledAtMs < 0 || nowMs > refilledAtMs)
        refilledAtMs = nowMs;
}

bool RetransmitBudget::mayResend (uint16_t sequence, int64_t nowMs) noexcept
{
    refill (nowMs);
    const auto& slot = lastResent[sequence % lastResent.size()];

    if (slot.sequence == sequence && nowMs - slot.atMs < repeatIntervalMs)
        return false;

    return tokens >= 1.0;
}

void RetransmitBudget::spend (uint16_t sequence, int64_t nowMs) noexcept
{
    auto& slot = lastResent[sequence % lastResent.size()];
    slot.sequence = sequence;
    slot.atMs = nowMs;
    tokens -= 1.0;
}
