#include "host/output/table_report.h"

#include "host/output/messages.h"
#include "host/output/result_texts.h"

#include <algorithm>

namespace host {

namespace {

// The image's values only once the controller gave them.
QString varValues(const ScreenVarState &var)
{
    if (neverRead(var))
        return QString::fromLatin1("-");
    const VarSpec &asked = var.asked;
    return valueTexts(*asked.location.area, asked.format, var.values).join(QLatin1String(" "));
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
        int nameWidth = 0;
        for (const ScreenVarState &var : s.vars)
            nameWidth = std::max(nameWidth, int(var.asked.name.size()));
        const int nameColumn = nameWidth > 0 ? std::max(nameWidth, 4) + 1 : 0;
        out += QLatin1String("  ")
            + (nameColumn > 0 ? column(QLatin1String("NAME"), nameColumn) : QString())
            + column(QLatin1String("AREA"), 5) + column(QLatin1String("ADDRESS"), 8)
            + column(QLatin1String("COUNT"), 8) + column(QLatin1String("AGE"), 9)
            + column(QLatin1String("STATUS"), 16) + column(QLatin1String("FAILS"), 5)
            + QLatin1String("VALUES\n");
        for (const ScreenVarState &var : s.vars) {
            const VarSpec &asked = var.asked;
            out += QLatin1String("  ")
                + (nameColumn > 0 ? column(asked.name, nameColumn) : QString())
                + column(QLatin1String(asked.location.area->name), 5)
                + column(asked.location.address, 8)
                + column(QString::number(asked.count)
                             + formatSuffix(*asked.location.area, asked.format),
                         8)
                + column(ageText(varAge(var, s.at)), 9) + column(varTableStatus(var, s), 16)
                + column(QString::number(var.failures), 5) + varValues(var)
                + QLatin1String(staleValues(var, s) ? " (stale)" : "") + QLatin1Char('\n');
        }
    }
    if (!s.writes.empty()) {
        out += QLatin1String("Writes\n  ") + column(QLatin1String("AREA"), 5)
            + column(QLatin1String("ADDRESS"), 10) + column(QLatin1String("STATUS"), 24)
            + QLatin1String("VALUES\n");
        for (const WriteState &write : s.writes) {
            const AreaSpec &area = *write.asked.location.area;
            out += QLatin1String("  ") + column(QLatin1String(area.name), 5)
                + column(write.asked.location.address + formatSuffix(area, write.asked.format), 10)
                + column(writeStatusText(write), 24)
                + valueTexts(area, write.asked.format, write.asked.values).join(QLatin1String(" "))
                + QLatin1Char('\n');
        }
    }
    if (!s.onceReads.empty()) {
        out += QLatin1String("One-shot reads\n  ") + column(QLatin1String("AREA"), 5)
            + column(QLatin1String("ADDRESS"), 8) + column(QLatin1String("COUNT"), 8)
            + column(QLatin1String("RESULT"), 24) + QLatin1String("VALUES\n");
        for (const OnceReadState &read : s.onceReads) {
            const VarSpec &asked = read.asked;
            const AreaSpec &area = *asked.location.area;
            out += QLatin1String("  ") + column(QLatin1String(area.name), 5)
                + column(asked.location.address, 8)
                + column(QString::number(asked.count) + formatSuffix(area, asked.format), 8)
                + column(onceResultText(read), 24)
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
