// When a watch shows its records: after the first read cycle, then one per
// interval holding the cycle of that interval, on a clock the test moves.
#include "host/run/watch.h"

#include <gtest/gtest.h>

namespace {

using host::Clock;
using std::chrono::milliseconds;

const milliseconds Interval(1000);

class Pace : public ::testing::Test
{
protected:
    Clock::time_point at(int ms) const { return start + milliseconds(ms); }
    // Asks at each of `ms` with `cycles` completed; true once it is shown.
    bool showsAt(int ms, qint64 cycles)
    {
        if (!pace.due(at(ms), cycles))
            return false;
        pace.shown(at(ms), cycles);
        return true;
    }

    Clock::time_point start = Clock::now();
    host::RecordPace pace{Interval, true};
};

TEST_F(Pace, TheFirstOnceTheFirstCycleCompleted)
{
    EXPECT_FALSE(showsAt(0, 0));
    EXPECT_TRUE(pace.awaitsCycle());
    EXPECT_FALSE(showsAt(3000, 0));
    EXPECT_TRUE(showsAt(3010, 1));
    EXPECT_FALSE(pace.awaitsCycle());
    EXPECT_EQ(pace.nextLook(), at(4010));
}

TEST_F(Pace, EachRecordWaitsForTheCycleOfItsInterval)
{
    ASSERT_TRUE(showsAt(0, 1));
    // Due at 1000 with the second cycle a little late: it waits for it, and
    // the pace follows the cycles.
    EXPECT_FALSE(showsAt(999, 2));
    EXPECT_FALSE(showsAt(1000, 1));
    EXPECT_TRUE(pace.awaitsCycle());
    EXPECT_EQ(pace.nextLook(), at(1500));
    EXPECT_TRUE(showsAt(1004, 2));
    EXPECT_EQ(pace.nextLook(), at(2004));
    EXPECT_FALSE(showsAt(2003, 3));
    // A cycle completed before the record is due: shown when due.
    EXPECT_TRUE(showsAt(2004, 3));
    EXPECT_EQ(pace.nextLook(), at(3004));
}

TEST_F(Pace, ASlowLineStillGetsOneRecordPerInterval)
{
    // Cycles of 2.5 s: a record due with none completed shows the values as
    // they are after half an interval, on the interval's pace.
    ASSERT_TRUE(showsAt(0, 1));
    EXPECT_FALSE(showsAt(1000, 1));
    EXPECT_FALSE(showsAt(1499, 1));
    EXPECT_TRUE(showsAt(1500, 1));
    EXPECT_FALSE(showsAt(2000, 1));
    EXPECT_TRUE(showsAt(2500, 2));
    EXPECT_EQ(pace.nextLook(), at(3500));
}

TEST_F(Pace, IntervalsMissedAreNotMadeUp)
{
    ASSERT_TRUE(showsAt(0, 1));
    EXPECT_TRUE(showsAt(3700, 5));
    EXPECT_EQ(pace.nextLook(), at(4000));
}

TEST(PaceWithoutReads, NothingIsWaitedFor)
{
    const Clock::time_point start = Clock::now();
    host::RecordPace pace(Interval, false);
    EXPECT_TRUE(pace.due(start, 0));
    pace.shown(start, 0);
    EXPECT_FALSE(pace.awaitsCycle());
    EXPECT_FALSE(pace.due(start + milliseconds(999), 0));
    EXPECT_TRUE(pace.due(start + Interval, 0));
}

} // namespace
