/*
 * Builds one screen of the live view as a list of lines: the header, a body with the variables,
 * and a tail with outcomes and totals. The body is first built in full and then cut to what the
 * header and tail leave free, so the tail survives on a short terminal.
 */
#include "host/output/live_table.h"

#include "host/output/messages.h"
#include "host/output/result_texts.h"

#include <algorithm>

namespace host {

namespace {

// The last writes and one-shot reads in the order given, and the notes.
QStringList outcomeLines(const Snapshot &s, const QStringList &notes)
{
    std::vector<std::pair<int, QString>> given;
    for (const WriteState &write : s.writes)
        given.push_back(std::make_pair(write.asked.order, writeOutcome(write)));
    for (const OnceReadState &read : s.onceReads)
        given.push_back(std::make_pair(read.asked.order, onceReadOutcome(read)));
    // Writes and reads were gathered one kind after the other, so sorting by order mixes them
    // again. Being stable, it keeps writes before reads where the numbers are equal.
    std::stable_sort(given.begin(), given.end(),
                     [](const std::pair<int, QString> &a, const std::pair<int, QString> &b) {
                         return a.first < b.first;
                     });
    QStringList lines;
    // The sizes are unsigned, so the subtraction is made only when there are more than five: with
    // 7 outcomes the loop starts at 2.
    for (size_t i = given.size() > size_t(LiveOutcomes) ? given.size() - LiveOutcomes : 0;
         i < given.size(); ++i)
        lines << QLatin1String("  ") + given[i].second;
    for (const QString &note : notes.mid(std::max(0, notes.size() - LiveOutcomes)))
        lines << QLatin1String("  ") + note;
    return lines;
}

// Fewer cells than this leave the trend out.
const int FewestTrendCells = 4;

// The variable's value rows, its trend after the first where it fits.
QStringList rowsWithTrend(const Snapshot &s, size_t var, int columns, const Trends &trends)
{
    QStringList rows = valueRows(s.vars[var], columns);
    // The 2 is the gap before the trend. With 80 columns and a first row of 75, room is 3 and the
    // trend is left out. front() needs at least one row, and the caller comes here only for
    // variables that were read.
    const int room = columns - int(rows.front().size()) - 2;
    if (room < FewestTrendCells)
        return rows;
    const QString trend = trends.line(var, s, std::min(TrendCells, room));
    if (!trend.isEmpty())
        rows.front() += QLatin1String("  ") + trend;
    return rows;
}

} // namespace

QStringList liveTable(const Snapshot &s, const Options &options, const QString &header, int columns,
                      int rows, const QStringList &notes, const Trends &trends)
{
    QStringList body;
    for (size_t i = 0; i < s.vars.size(); ++i) {
        const ScreenVarState &var = s.vars[i];
        body << QString::fromLatin1("  %1  %2  age %3  %4")
                    .arg(varTitle(var.asked).leftJustified(16),
                         varTableStatus(var, s).leftJustified(16),
                         ageText(varAge(var, s.at)).leftJustified(8),
                         counted(var.failures, "failure", "failures"));
        if (neverRead(var))
            body << QString::fromLatin1("    -");
        else
            body << rowsWithTrend(s, i, columns, trends);
    }
    QStringList tail;
    if (!options.commandsPath.isEmpty())
        tail << outcomeLines(s, notes);
    tail << summaryLine(s);
    if (options.stats)
        tail << statsLine(s, options).trimmed();
    // The last line of the terminal stays empty, so nothing scrolls.
    const int room = std::max(1, rows - 1 - 1 - int(tail.size()));
    // One line of the room goes to the notice. With 24 rows and a tail of 2, room is 20; a body of
    // 30 keeps 19 lines and reports 11 hidden.
    if (body.size() > room) {
        const int hidden = body.size() - (room - 1);
        body = body.mid(0, room - 1);
        body << QString::fromLatin1("  ... %1 not shown (a taller terminal shows them)")
                    .arg(counted(hidden, "line", "lines"));
    }
    return QStringList() << header << body << tail;
}

} // namespace host
