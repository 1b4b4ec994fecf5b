#include "host/output/live_table.h"

#include "host/output/messages.h"
#include "host/output/result_texts.h"

#include <algorithm>

namespace host {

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
