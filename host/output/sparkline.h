// The live table's trend: each numeric variable's first value over the last
// minute as a row of block characters, one cell per slice of the minute.
#ifndef BRENLOW_HOST_SPARKLINE_H
#define BRENLOW_HOST_SPARKLINE_H

#include "host/run/session.h"

#include <QtCore/QString>

#include <chrono>
#include <deque>
#include <vector>

namespace host {

// The span a trend covers, and the cells it takes where the terminal has room.
const std::chrono::seconds TrendSpan(60);
const int TrendCells = 20;

// Block characters, or ASCII where the terminal cannot show them.
enum class TrendGlyphs { Blocks, Ascii };

// A good read of the value at its read time, or a moment its values were stale.
struct TrendPoint
{
    Clock::time_point at;
    bool good = false;
    double value = 0;
};

// One variable's points over the trend's span, and the last one before it.
class TrendHistory
{
public:
    // What the snapshot shows of the variable: the first value of a read not
    // seen before, once; a stale moment (or a float that is no number) as a
    // gap. Points older than the span are forgotten.
    void note(const ScreenVarState &var, const Snapshot &s);
    const std::deque<TrendPoint> &points() const { return points_; }

private:
    void add(const TrendPoint &point);

    std::deque<TrendPoint> points_;
    Clock::time_point lastRead_;
};

// The histories of a screen's variables, in the snapshot's order, drawn in
// the glyphs the terminal shows.
class Trends
{
public:
    explicit Trends(TrendGlyphs glyphs = TrendGlyphs::Blocks) : glyphs_(glyphs) {}
    void note(const Snapshot &s);
    // The trend of the snapshot's variable `var`, `cells` wide, up to the
    // snapshot's time; empty for bits.
    QString line(size_t var, const Snapshot &s, int cells) const;

private:
    TrendGlyphs glyphs_;
    std::vector<TrendHistory> vars_;
};

// The points drawn over the span up to `now` in `cells` cells: each shows the
// value held at its end, scaled to the lowest and highest cell (all in the
// middle when they are equal); a blank where no good read was held or a
// stale moment fell.
QString sparkline(const std::deque<TrendPoint> &points, Clock::time_point now, int cells,
                  TrendGlyphs glyphs);

} // namespace host

#endif
