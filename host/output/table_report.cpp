#include "host/output/table_report.h"

#include "host/output/messages.h"
#include "host/output/result_texts.h"

#include <algorithm>

namespace host {

namespace {

// The width the table's rows of values are cut to, as a terminal's.
const int TableColumns = 80;

// The image's values only once the controller gave them; more than a row
// holds go in rows below, each led by its first address.
QString varValues(const ScreenVarState &var, const Snapshot &s)
{
    if (neverRead(var))
        return QString::fromLatin1("-");
    if (!fitsOneRow(var, TableColumns))
        return QLatin1Char('\n') + valueRows(var, TableColumns).join(QLatin1String("\n"));
    const VarSpec &asked = var.asked;
    return valueTexts(*asked.location.area, asked.format, var.values).join(QLatin1String(" "))
        + QLatin1String(staleValues(var, s) ? " (stale)" : "");
}

// The width of a NAME column for the labels, 0 when none has one.
template <typename Items, typename Name>
int nameColumn(const Items &items, Name name)
{
    int width = 0;
    for (const auto &item : items)
        width = std::max(width, int(name(item).size()));
    return width > 0 ? std::max(width, 4) + 1 : 0;
}

// The width of a column: its least, or its widest entry.
template <typename Items, typename Text>
int widest(const Items &items, Text text, int least)
{
    int width = least;
    for (const auto &item : items)
        width = std::max(width, int(text(item).size()));
    return width;
}

// A variable's or one-shot read's COUNT entry: the count and its format.
QString countText(const VarSpec &asked)
{
    return QString::number(asked.count) + formatSuffix(*asked.location.area, asked.format);
}

// A write's ADDRESS entry: the address and its format.
QString writeAddressText(const WriteSpec &asked)
{
    return asked.location.address + formatSuffix(*asked.location.area, asked.format);
}

} // namespace

QString column(const QString &text, int width)
{
    return text.leftJustified(width) + QLatin1Char(' ');
}

QByteArray tableReport(const Snapshot &s, const Options &options)
{
    QString out;
    if (!s.vars.empty()) {
        out += QString::fromLatin1("Screen variables (%1)\n")
                   .arg(counted(s.fullCycles, "read cycle", "read cycles"));
        // Labels of a screen file lead the rows when there are any.
        const int names = nameColumn(s.vars, [](const ScreenVarState &v) { return v.asked.name; });
        const int counts = widest(
            s.vars, [](const ScreenVarState &v) { return countText(v.asked); }, 8);
        out += QLatin1String("  ") + (names > 0 ? column(QLatin1String("NAME"), names) : QString())
            + column(QLatin1String("AREA"), 5) + column(QLatin1String("ADDRESS"), 8)
            + column(QLatin1String("COUNT"), counts) + column(QLatin1String("AGE"), 9)
            + column(QLatin1String("STATUS"), 16) + column(QLatin1String("FAILS"), 5)
            + QLatin1String("VALUES\n");
        for (const ScreenVarState &var : s.vars) {
            const VarSpec &asked = var.asked;
            QString row = QLatin1String("  ") + (names > 0 ? column(asked.name, names) : QString())
                + column(QLatin1String(asked.location.area->name), 5)
                + column(asked.location.address, 8) + column(countText(asked), counts)
                + column(ageText(varAge(var, s.at)), 9) + column(varTableStatus(var, s), 16)
                + column(QString::number(var.failures), 5);
            const QString values = varValues(var, s);
            if (values.startsWith(QLatin1Char('\n')))
                row = row.trimmed().prepend(QLatin1String("  "));
            out += row + values + QLatin1Char('\n');
        }
    }
    if (!s.writes.empty()) {
        const int names = nameColumn(s.writes, [](const WriteState &w) { return w.asked.name; });
        const int addresses = widest(
            s.writes, [](const WriteState &w) { return writeAddressText(w.asked); }, 10);
        out += QLatin1String("Writes\n  ")
            + (names > 0 ? column(QLatin1String("NAME"), names) : QString())
            + column(QLatin1String("AREA"), 5) + column(QLatin1String("ADDRESS"), addresses)
            + column(QLatin1String("STATUS"), 24) + QLatin1String("VALUES\n");
        for (const WriteState &write : s.writes) {
            const AreaSpec &area = *write.asked.location.area;
            out += QLatin1String("  ") + (names > 0 ? column(write.asked.name, names) : QString())
                + column(QLatin1String(area.name), 5)
                + column(writeAddressText(write.asked), addresses)
                + column(writeStatusText(write), 24)
                + valueTexts(area, write.asked.format, write.asked.values).join(QLatin1String(" "))
                + QLatin1Char('\n');
        }
    }
    if (!s.onceReads.empty()) {
        const int names =
            nameColumn(s.onceReads, [](const OnceReadState &r) { return r.asked.name; });
        const int counts = widest(
            s.onceReads, [](const OnceReadState &r) { return countText(r.asked); }, 8);
        out += QLatin1String("One-shot reads\n  ")
            + (names > 0 ? column(QLatin1String("NAME"), names) : QString())
            + column(QLatin1String("AREA"), 5) + column(QLatin1String("ADDRESS"), 8)
            + column(QLatin1String("COUNT"), counts) + column(QLatin1String("RESULT"), 24)
            + QLatin1String("VALUES\n");
        for (const OnceReadState &read : s.onceReads) {
            const VarSpec &asked = read.asked;
            const AreaSpec &area = *asked.location.area;
            out += QLatin1String("  ") + (names > 0 ? column(asked.name, names) : QString())
                + column(QLatin1String(area.name), 5) + column(asked.location.address, 8)
                + column(countText(asked), counts) + column(onceResultText(read), 24)
                + (onceValuesRead(read)
                       ? valueTexts(area, asked.format, read.values).join(QLatin1String(" "))
                       : QString::fromLatin1("-"))
                + QLatin1Char('\n');
        }
    }
    out += summaryLine(s) + QLatin1Char('\n');
    if (options.stats)
        out += statsLine(s, options);
    return out.toLocal8Bit();
}

} // namespace host
