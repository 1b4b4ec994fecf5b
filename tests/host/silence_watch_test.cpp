/*
 * Feeds SilenceWatch scripted steps of running sent and received totals and checks at each step
 * whether the notice falls due. Times are offsets from one start point passed into due() with the
 * totals, so a wait of seconds is tested without sleeping.
 */
#include "host/run/silence_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using host::Clock;
using host::SilenceWatch;

struct Seen
{
    int atMs;
    qint64 sent;
    qint64 received;
    bool due;
};

struct Case
{
    const char *name;
    std::vector<Seen> seen;
};

// Each case is a run's link counts in time order, with whether the notice is
// due at each.
const Case Cases[] = {
    {"a silent line is told after a second, once",
     {{0, 0, 0, false},
      {100, 12, 0, false},
      {1099, 12, 0, false},
      {1100, 12, 0, true},
      {5000, 24, 0, false}}},
    {"answers that keep coming tell nothing",
     {{0, 12, 0, false},
      {900, 12, 12, false},
      {1800, 24, 12, false},
      {2700, 24, 24, false},
      {3600, 36, 36, false}}},
    {"an idle line between cycles is no silence",
     {{0, 12, 0, false}, {50, 12, 12, false}, {3000, 12, 12, false}}},
    {"the wait counts from the first frame after the last answer",
     {{0, 12, 12, false}, {2000, 24, 12, false}, {2999, 24, 12, false}, {3000, 24, 12, true}}},
    {"nothing sent yet is no silence", {{0, 0, 0, false}, {5000, 0, 0, false}}},
};

TEST(SilenceWatch, TellsOnceWhenAFrameWaitsASecond)
{
    for (const Case &c : Cases) {
        SCOPED_TRACE(c.name);
        // The watch carries its wait and whether it has told from one call to the next, so a case
        // starts with a new one: told at 1100 ms, it stays quiet at 5000.
        SilenceWatch watch;
        const Clock::time_point start = Clock::now();
        for (const Seen &s : c.seen) {
            SCOPED_TRACE(s.atMs);
            EXPECT_EQ(watch.due(s.sent, s.received, start + std::chrono::milliseconds(s.atMs)),
                      s.due);
        }
    }
}

} // namespace
