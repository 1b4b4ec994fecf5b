#include "host/output/live_table.h"

#include "host/output/messages.h"
#include "host/output/result_texts.h"

#include <algorithm>

namespace host {

namespace {

// Some unit among [first, last) of the variable failed its last read.
bool staleUnits(const ScreenVarState &var, size_t first, size_t last)
{
    for (size_t u = first; u < last && u < var.lastStatus.size(); ++u) {
        if (isFailureStatus(var.lastStatus[u]))
            return true;
    }
    return false;
}

// The variable's values in rows that fit `columns`: 16 bits or 8 values a
// row, fewer on a narrow terminal.
QStringList valueRows(const ScreenVarState &var, int columns)
{
    const VarSpec &asked = var.asked;
    const AreaSpec &area = *asked.location.area;
    const int step = unitsPerValue(area, asked.format);
    const QStringList texts = valueTexts(area, asked.format, var.values);
    int width = 1;
    for (const QString &t : texts)
        width = std::max(width, int(t.size()));
    const int lead = 10;
    int perRow = area.bitArea ? 16 : 8;
    while (perRow > 1 && lead + perRow * (width + 1) > columns)
        perRow /= 2;
    QStringList rows;
    for (int k = 0; k < texts.size(); k += perRow) {
        const int first = asked.location.index + k * step;
        QString row = QLatin1String("    ") + addressText(area, first).leftJustified(lead - 4);
        for (int v = k; v < std::min(int(texts.size()), k + perRow); ++v)
            row += texts.at(v).rightJustified(width) + QLatin1Char(' ');
        const size_t firstUnit = size_t(k * step);
        if (staleUnits(var, firstUnit, firstUnit + size_t(perRow * step)))
            row += QLatin1String(" stale");
        rows << row.trimmed().prepend(QLatin1String("    "));
    }
    return rows;
}

} // namespace

QStringList liveTable(const Snapshot &s, const Options &options, const QString &header, int columns,
                      int rows)
{
    QStringList body;
    for (const ScreenVarState &var : s.vars) {
        body << QString::fromLatin1("  %1  %2  age %3  %4")
                    .arg(varTitle(var.asked).leftJustified(16),
                         varTableStatus(var, s).leftJustified(16),
                         ageText(varAge(var, s.at)).leftJustified(8),
                         counted(var.failures, "failure", "failures"));
        if (neverRead(var))
            body << QString::fromLatin1("    -");
        else
            body << valueRows(var, columns);
    }
    QStringList tail;
    tail << summaryLine(s);
    if (options.stats)
        tail << statsLine(s, options).trimmed();
    // The last line of the terminal stays empty, so nothing scrolls.
    const int room = std::max(1, rows - 1 - 1 - int(tail.size()));
    if (body.size() > room) {
        const int hidden = body.size() - (room - 1);
        body = body.mid(0, room - 1);
        body << QString::fromLatin1("  ... %1 not shown (a taller terminal shows them)")
                    .arg(counted(hidden, "line", "lines"));
    }
    return QStringList() << header << body << tail;
}

} // namespace host
