// The rule that ends a session whose libshout queue never empties: as stalled
// when the socket took nothing in the last half of the time-out, as too slow
// when it still takes bytes. Times are given, so every edge is exact.

#include "relay/UplinkWatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Verdict = UplinkWatch::Verdict;
using ms = std::chrono::milliseconds;

// One moment of a session, ms after it went on air: what libshout held after
// the send, whether the socket took bytes just before, and the rule's answer.
struct Moment
{
    int at;
    int held;
    bool took;
    Verdict expected;
};

struct Case
{
    const char* name;
    std::vector<Moment> moments;
};

constexpr auto keep = Verdict::keepSending;
constexpr auto stalled = Verdict::serverStalled;
constexpr auto slow = Verdict::uplinkTooSlow;

// With a stall time-out of 1 s.
const Case cases[] = {
    { "a server that never takes a byte is stalled at the time-out, not before",
      { { 0, 900, false, keep }, { 500, 16000, false, keep }, { 999, 16000, false, keep }, { 1000, 16000, false, stalled } } },
    { "a socket that took bytes in the last half is too slow, not stalled",
      { { 0, 900, false, keep }, { 600, 16000, true, keep }, { 1000, 16000, false, slow } } },
    { "bytes taken only in the first half count as a stall",
      { { 0, 900, false, keep }, { 499, 16000, true, keep }, { 1000, 16000, false, stalled } } },
    { "a queue that empties starts the time-out again",
      { { 0, 900, false, keep }, { 800, 0, false, keep }, { 801, 900, false, keep },
        { 1799, 16000, false, keep }, { 1800, 16000, false, stalled } } },
    { "a link that keeps emptying never ends the session",
      { { 0, 900, false, keep }, { 700, 0, false, keep }, { 1400, 900, true, keep }, { 1500, 0, false, keep },
        { 2400, 900, false, keep }, { 3000, 0, false, keep } } },
};
} // namespace

TEST (UplinkWatch, TellsAStalledServerFromASlowUplink)
{
    const auto t0 = UplinkWatch::Clock::now();

    for (const auto& c : cases)
    {
        UplinkWatch watch (ms (1000), t0);

        for (const auto& m : c.moments)
        {
            const auto now = t0 + ms (m.at);

            if (m.took)
                watch.tookBytes (now);

            EXPECT_EQ (watch.check (m.held, now), m.expected) << c.name << ", at " << m.at << " ms";
        }
    }
}
