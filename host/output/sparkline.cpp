#include "host/output/sparkline.h"

#include "host/output/result_texts.h"

#include <algorithm>
#include <cmath>

namespace host {

namespace {

// Lowest to highest.
const ushort BlockLevels[] = {0x2581, 0x2582, 0x2583, 0x2584, 0x2585, 0x2586, 0x2587, 0x2588};
const char AsciiLevels[] = "_.-=^";

QString levels(TrendGlyphs glyphs)
{
    if (glyphs == TrendGlyphs::Ascii)
        return QString::fromLatin1(AsciiLevels);
    QString out;
    for (ushort c : BlockLevels)
        out += QChar(c);
    return out;
}

// What a cell shows: the value held at its end, or nothing.
struct Cell
{
    bool good = false;
    double value = 0;
};

// The cell (start, end]: the last point up to its end holds, unless it is a
// gap or a gap fell in the cell.
Cell cellOf(const std::deque<TrendPoint> &points, Clock::time_point start, Clock::time_point end)
{
    Cell cell;
    for (const TrendPoint &p : points) {
        if (p.at > end)
            break;
        if (!p.good && p.at > start)
            return Cell();
        cell.good = p.good;
        cell.value = p.value;
    }
    return cell;
}

} // namespace

void TrendHistory::note(const ScreenVarState &var, const Snapshot &s)
{
    const Clock::time_point read = readAt(var);
    const bool newRead = !neverRead(var) && read > lastRead_;
    if (newRead)
        lastRead_ = read;
    if (staleValues(var, s)) {
        add(TrendPoint{s.at, false, 0});
    } else if (newRead) {
        const AreaSpec &area = *var.asked.location.area;
        const std::vector<double> values = valueNumbers(area, var.asked.format, var.values);
        const bool number = !values.empty() && std::isfinite(values.front());
        add(TrendPoint{read, number, number ? values.front() : 0});
    }
    // The last point before the span holds at its start.
    while (points_.size() > 1 && points_[1].at <= s.at - TrendSpan)
        points_.pop_front();
}

void TrendHistory::add(const TrendPoint &point)
{
    TrendPoint p = point;
    // Kept in time order: a read is never put before a gap already seen.
    if (!points_.empty())
        p.at = std::max(p.at, points_.back().at);
    points_.push_back(p);
}

void Trends::note(const Snapshot &s)
{
    vars_.resize(s.vars.size());
    for (size_t i = 0; i < s.vars.size(); ++i)
        vars_[i].note(s.vars[i], s);
}

QString Trends::line(size_t var, const Snapshot &s, int cells) const
{
    if (var >= vars_.size() || var >= s.vars.size() || s.vars[var].asked.location.area->bitArea)
        return QString();
    return sparkline(vars_[var].points(), s.at, cells, glyphs_);
}

QString sparkline(const std::deque<TrendPoint> &points, Clock::time_point now, int cells,
                  TrendGlyphs glyphs)
{
    if (cells < 1)
        return QString();
    const Clock::duration span = TrendSpan;
    std::vector<Cell> shown;
    for (int i = 0; i < cells; ++i)
        shown.push_back(
            cellOf(points, now - span + span * i / cells, now - span + span * (i + 1) / cells));
    double low = 0;
    double high = 0;
    bool any = false;
    for (const Cell &c : shown) {
        if (!c.good)
            continue;
        low = any ? std::min(low, c.value) : c.value;
        high = any ? std::max(high, c.value) : c.value;
        any = true;
    }
    const QString glyph = levels(glyphs);
    const int top = glyph.size() - 1;
    QString out;
    for (const Cell &c : shown) {
        if (!c.good)
            out += QLatin1Char(' ');
        else if (high == low)
            out += glyph.at(top / 2);
        else
            out += glyph.at(std::min(top, int((c.value - low) / (high - low) * (top + 1))));
    }
    return out;
}

} // namespace host
