// The live table's trend: the points a watch's snapshots leave of each
// variable, and how they are drawn over the last minute.
#include "host/output/live_table.h"
#include "host/output/sparkline.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using host::Clock;
using host::TrendGlyphs;
using host::TrendPoint;

// A fixed moment well past the clock's epoch, which as a read time means never read: the oldest
// time used, 300 s ago, is still 3300 s after it.
const Clock::time_point Now = Clock::time_point(std::chrono::hours(1));

Clock::time_point ago(double seconds)
{
    // The cast returns to the clock's own ticks, since a time point in fractional seconds would
    // not convert to Clock::time_point by itself.
    return Now
        - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A good read `secondsAgo` before now, or a stale moment (no value).
struct Point
{
    double secondsAgo;
    bool good;
    // Has no say when good is false: the 0 of a stale point stays out of the scale, where 1 is
    // still drawn as the lowest.
    double value;
};

std::deque<TrendPoint> points(const std::vector<Point> &given)
{
    std::deque<TrendPoint> out;
    for (const Point &p : given)
        out.push_back(TrendPoint{ago(p.secondsAgo), p.good, p.value});
    return out;
}

struct SparklineCase
{
    const char *name;
    std::vector<Point> points;
    int cells;
    TrendGlyphs glyphs;
    const char *drawn; // UTF-8
};

// 20 cells of 3 s: cell i ends 57 - 3 i seconds ago.
TEST(SparklineTest, ValuesScaledToTheirMinuteGapsWhereNoGoodReadHeld)
{
    // Values fall into equal bands from lowest to highest. Five cells end 48, 36, 24, 12 and 0 s
    // ago, so 0, 10 and 20 read 50, 30 and 5 s ago are held as 0 0 10 10 20, and 10, half way,
    // takes the fifth of eight blocks. Five ASCII bands over 0 to 7 are 1.4 wide, so 0 and 1 share
    // a glyph. A single value gives no range to scale by and takes a middle glyph.
    const SparklineCase cases[] = {
        {"never read: all blank", {}, 20, TrendGlyphs::Blocks, "                    "},
        {"one read: a flat line from it on, in the middle",
         {{10, true, 42}},
         20,
         TrendGlyphs::Blocks,
         "                ▄▄▄▄"},
        {"a ramp from its lowest to its highest",
         {{22, true, 0},
          {19, true, 1},
          {16, true, 2},
          {13, true, 3},
          {10, true, 4},
          {7, true, 5},
          {4, true, 6},
          {1, true, 7}},
         20,
         TrendGlyphs::Blocks,
         "            ▁▂▃▄▅▆▇█"},
        {"the value at each cell's end: the last of a cell's reads",
         {{5.5, true, 100}, {4.5, true, 0}, {2, true, 50}, {1, true, 100}},
         20,
         TrendGlyphs::Blocks,
         "                  ▁█"},
        {"negative and fractional values",
         {{5, true, -2.5}, {1, true, -0.5}},
         20,
         TrendGlyphs::Blocks,
         "                  ▁█"},
        {"a value held from before the minute",
         {{300, true, 7}, {2, true, 9}},
         20,
         TrendGlyphs::Blocks,
         "▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁█"},
        {"a stale moment blanks its cell, and those after until a good read",
         {{29, true, 1}, {20, true, 2}, {14, false, 0}, {7.5, false, 0}, {4, true, 3}},
         20,
         TrendGlyphs::Blocks,
         "          ▁▁▁▅▅   ██"},
        {"a stale moment with a good read after it in the same cell",
         {{29, true, 1}, {5.5, false, 0}, {4, true, 3}},
         20,
         TrendGlyphs::Blocks,
         "          ▁▁▁▁▁▁▁▁ █"},
        {"five cells of 12 s on a narrow terminal",
         {{50, true, 0}, {30, true, 10}, {5, true, 20}},
         5,
         TrendGlyphs::Blocks,
         "▁▁▅▅█"},
        {"ASCII: five levels",
         {{50, true, 0}, {30, true, 10}, {5, true, 20}},
         5,
         TrendGlyphs::Ascii,
         "__--^"},
        {"ASCII: the ramp",
         {{22, true, 0},
          {19, true, 1},
          {16, true, 2},
          {13, true, 3},
          {10, true, 4},
          {7, true, 5},
          {4, true, 6},
          {1, true, 7}},
         20,
         TrendGlyphs::Ascii,
         "            __.--=^^"},
        {"ASCII: a flat line", {{10, true, 42}}, 4, TrendGlyphs::Ascii, "   -"},
        {"no cells", {{10, true, 42}}, 0, TrendGlyphs::Blocks, ""},
    };
    for (const SparklineCase &c : cases) {
        SCOPED_TRACE(c.name);
        // With a std::string on one side this compares text, not pointers, and the bytes are
        // copied before the temporary QByteArray goes.
        EXPECT_EQ(
            std::string(
                host::sparkline(points(c.points), Now, c.cells, c.glyphs).toUtf8().constData()),
            c.drawn);
    }
}

host::VarSpec var(const char *text)
{
    host::VarSpec var;
    EXPECT_TRUE(host::parseVar(QLatin1String("--var"), QLatin1String(text), &var).isEmpty());
    return var;
}

// A watch's variable whose every unit was last read at `read` with `status`
// (never: the clock's epoch).
host::ScreenVarState screenVar(const char *text, Clock::time_point read, int status,
                               std::vector<uint32_t> values)
{
    host::ScreenVarState v;
    v.asked = var(text);
    // The number of values sets the length of the per-unit lists, so it has to match the count in
    // the text: two for D:100:2.
    const size_t units = values.size();
    v.lastGood.assign(units, read);
    v.lastStatus.assign(units, status);
    v.writesOpen.assign(units, 0);
    v.unreadWrite.assign(units, false);
    v.failedWrite.assign(units, false);
    v.values = values;
    return v;
}

// A snapshot at `at` with the variable in it.
host::Snapshot snapshot(Clock::time_point at, const host::ScreenVarState &v)
{
    host::Snapshot s;
    s.at = at;
    s.vars.push_back(v);
    return s;
}

// Joins the points as seconds before Now and value, so that a whole history compares as one
// string. The default six significant digits hide the tick rounding of ago().
std::string pointsText(const std::deque<TrendPoint> &given)
{
    std::string out;
    for (const TrendPoint &p : given) {
        const double secondsAgo = std::chrono::duration<double>(Now - p.at).count();
        out += QString::fromLatin1("%1:%2 ")
                   .arg(secondsAgo)
                   .arg(p.good ? QString::number(p.value) : QString::fromLatin1("gap"))
                   .toStdString();
    }
    return out;
}

TEST(TrendHistoryTest, OnePointPerNewReadAGapWhereStale)
{
    host::TrendHistory history;
    // Never read, and redrawn: no point.
    history.note(
        screenVar("D:100:2/s16", Clock::time_point(), host::StatusPending, {0, 0}),
        snapshot(ago(10),
                 screenVar("D:100:2/s16", Clock::time_point(), host::StatusPending, {0, 0})));
    EXPECT_EQ(pointsText(history.points()), "");
    // Read at 9.5 s ago, redrawn three times: one point, the first value.
    const host::ScreenVarState first = screenVar("D:100:2/s16", ago(9.5), StatusOk, {65535, 7});
    // The three snapshots share one read time and add one point between them, stamped with the
    // read (9.5) and not a redraw. The word 65535 is -1 as s16; the second value, 7, leaves no
    // point.
    for (double at : {9.0, 8.0, 7.0})
        history.note(first, snapshot(ago(at), first));
    EXPECT_EQ(pointsText(history.points()), "9.5:-1 ");
    // The next read failed: the values are stale, a gap at each redraw.
    host::ScreenVarState failed = first;
    // The last good read stays at 9.5 s ago; the status alone makes the values stale. The gap is
    // stamped with the snapshot's time, 6, not with that read's.
    failed.lastStatus.assign(2, StatusNoReply);
    history.note(failed, snapshot(ago(6), failed));
    // Read again; then the controller stopped answering: stale although read.
    const host::ScreenVarState again = screenVar("D:100:2/s16", ago(5), StatusOk, {12, 7});
    history.note(again, snapshot(ago(4.5), again));
    host::Snapshot silent = snapshot(ago(4), screenVar("D:100:2/s16", ago(4.2), StatusOk, {13, 7}));
    silent.notAnswering = true;
    history.note(silent.vars[0], silent);
    EXPECT_EQ(pointsText(history.points()), "9.5:-1 6:gap 5:12 4:gap ");
    // The read made while it was silent is no point once it answers again.
    const host::Snapshot answered = snapshot(ago(3.5), silent.vars[0]);
    // That read, 4.2 s ago, is older than the gap at 4, so a point for it would break the time
    // order.
    history.note(answered.vars[0], answered);
    EXPECT_EQ(pointsText(history.points()), "9.5:-1 6:gap 5:12 4:gap ");
}

TEST(TrendHistoryTest, AFloatThatIsNoNumberIsAGapOldPointsForgotten)
{
    host::TrendHistory history;
    // The low word comes first: 0x0000 and 0x7FC0 make 0x7FC00000, a float NaN. The later pairs
    // make 0x3FC00000 (1.5), 0x40000000 (2) and 0x40400000 (3).
    const host::ScreenVarState nan =
        screenVar("D:100:2/float", ago(200), StatusOk, {0x0000, 0x7FC0});
    history.note(nan, snapshot(ago(200), nan));
    const host::ScreenVarState ok =
        screenVar("D:100:2/float", ago(100), StatusOk, {0x0000, 0x3FC0});
    history.note(ok, snapshot(ago(100), ok));
    const host::ScreenVarState later =
        screenVar("D:100:2/float", ago(70), StatusOk, {0x0000, 0x4000});
    history.note(later, snapshot(ago(70), later));
    // Seen from 70 s ago the minute starts at 130, so the gap at 200 is the last point before it
    // and is kept.
    EXPECT_EQ(pointsText(history.points()), "200:gap 100:1.5 70:2 ");
    // A minute on, the last point before the span stays: it holds at its start.
    const host::ScreenVarState now = screenVar("D:100:2/float", ago(1), StatusOk, {0x0000, 0x4040});
    // From Now the minute starts at 60: the point at 70 is the last before it, and those at 200
    // and 100 go.
    history.note(now, snapshot(Now, now));
    EXPECT_EQ(pointsText(history.points()), "70:2 1:3 ");
}

TEST(TrendsTest, AfterTheFirstRowOfNumbersWhereItFits)
{
    host::Snapshot s;
    s.at = Now;
    s.vars.push_back(screenVar("D:100:2", ago(1), StatusOk, {7, 65535}));
    s.vars.push_back(screenVar("M:0:4", ago(1), StatusOk, {1, 0, 1, 1}));
    s.vars.push_back(screenVar("D:0:17", ago(1), StatusOk, std::vector<uint32_t>(17, 5)));
    host::Trends trends(TrendGlyphs::Ascii);
    trends.note(s);
    const host::Options options;
    const QStringList wide =
        host::liveTable(s, options, QLatin1String("HEADER"), 80, 24, QStringList(), trends);
    ASSERT_EQ(wide.size(), 10) << wide.join(QLatin1String("\n")).toStdString();
    // Even 80 columns get no more than 20 cells. The one read, 1 s ago, falls in the last cell of
    // 3 s, which leaves 19 blanks before it.
    EXPECT_EQ(wide.at(2).toStdString(), "    100       7 65535  " + std::string(19, ' ') + "-");
    // Bits get no trend, though the row has room for one.
    EXPECT_EQ(wide.at(4).toStdString(), "    0     1 0 1 1");
    EXPECT_EQ(wide.at(6).toStdString(), "    0     5 5 5 5 5 5 5 5  " + std::string(19, ' ') + "-");
    EXPECT_EQ(wide.at(7).toStdString(), "    8     5 5 5 5 5 5 5 5");
    // Narrower: the cells that fit, down to four; fewer leave it out.
    const QStringList narrow =
        host::liveTable(s, options, QLatin1String("HEADER"), 27, 24, QStringList(), trends);
    // The numbers take 21 columns and the space before the trend 2, so 27 columns leave exactly 4
    // cells.
    EXPECT_EQ(narrow.at(2).toStdString(), "    100       7 65535     -");
    const QStringList tight =
        host::liveTable(s, options, QLatin1String("HEADER"), 26, 24, QStringList(), trends);
    // One column less leaves 3 cells, so the row ends at its numbers, without trailing blanks.
    EXPECT_EQ(tight.at(2).toStdString(), "    100       7 65535");
}

} // namespace
