// What the outputs call a run's results: a variable's status and meaning,
// its age, labels and names, the state of a write or one-shot read, and the
// figures of the link. The table, the live table, the JSON report, the
// records and the hints all say it the same way.
#ifndef BRENLOW_HOST_RESULT_TEXTS_H
#define BRENLOW_HOST_RESULT_TEXTS_H

#include "host/cli/options.h"
#include "host/model/statuses.h"
#include "host/platform/wall_clock.h"
#include "host/run/session.h"

#include <QtCore/QString>

namespace host {

// A screen variable's status: a failure of any of its units, else
// StatusPending if a unit was never read, else the acceptance.
int varStatus(const ScreenVarState &var);
// What the user sees of it: "no link" while the port is gone, "never read",
// else the meaning of its status.
QString varMeaning(const ScreenVarState &var, const Snapshot &s);
// The table's status column: the code with its meaning, the meaning alone,
// or the write's note.
QString varTableStatus(const ScreenVarState &var, const Snapshot &s);
// What a write to the variable leaves it at while its reads are good:
// "write pending" until read back, "write failed" when it failed or went
// unsent and was not read since; else empty.
QString writeNote(const ScreenVarState &var);
bool linkGone(const Snapshot &s);
// The link as the outputs name it: "open", "replies arriving late", "not
// answering", "line noisy" or "no link".
QString linkText(const Snapshot &s);
// The link is up: open, or with replies arriving late (and waited for).
bool linkUp(const Snapshot &s);
// The values shown are stale: not read in the last cycle (the last read of a
// unit failed, or there is no link), or not read since the controller last
// answered again, or it is not answering. A variable never read has none.
bool staleValues(const ScreenVarState &var, const Snapshot &s);

// When the read its values came from was made: the oldest unit's last good
// read, as the values are as fresh as it (the clock's epoch if never read).
Clock::time_point readAt(const ScreenVarState &var);
// That time as UTC ISO-8601 with milliseconds, as `wall` relates the clocks;
// empty if never read.
QString readAtText(const ScreenVarState &var, const WallAnchor &wall);
// Seconds since the oldest unit was last read well, or -1 if one never was.
double varAge(const ScreenVarState &var, Clock::time_point now);
// "1.250s", or "-" for never.
QString ageText(double age);

// "D:100", "X:17".
QString locationName(const Location &location);
// "/float" when the format is not the area's default, else empty.
QString formatSuffix(const AreaSpec &area, ValueFormat format);
// "D:100:2/float": a variable as the user gave it.
QString varLabel(const VarSpec &asked);
// The label of a screen file with the variable: "Tank level (D:100:2)";
// the variable alone when it has none.
QString varTitle(const VarSpec &asked);

// "write D:200=5 [Set]", "read-once D:0:2/hex": a write or one-shot read as
// given, with its label.
QString writeTitle(const WriteSpec &asked);
// The same without the word: "D:200=5 [Set]".
QString writeItem(const WriteSpec &asked);
QString onceReadTitle(const VarSpec &asked);
// "write D:200=5: 1 ok", "read-once D:0:2: done 4660 43981": one of them
// with its outcome so far.
QString writeOutcome(const WriteState &write);
QString onceReadOutcome(const OnceReadState &read);

// A settled write: "1 ok", "41 no reply", "not sent: dropped after a
// failure", and for a write of several requests not all acknowledged the
// units written: "41 no reply, the rest not sent: dropped after a failure;
// written: D:200-D:263 of D:200-D:299".
QString writeStatusText(const WriteState &write);
// The same with the meaning alone for the code: "ok", "no reply; written: ...".
QString writeMeaning(const WriteState &write);
// Some request of the write went out.
bool writeSent(const WriteState &write);
// "done", "pending", "dropped", or the failure.
QString onceResultText(const OnceReadState &read);
// The one-shot read came back whole: its values can be shown.
bool onceValuesRead(const OnceReadState &read);

// The variable's values in rows that fit `columns`: 16 bits or 8 values a
// row, fewer on a narrow terminal, each led by the address of its first
// unit, a row with a unit whose last read failed marked stale.
QStringList valueRows(const ScreenVarState &var, int columns);
// Whether the variable's values take a single row.
bool fitsOneRow(const ScreenVarState &var, int columns);

// "12 frames, 0 retries, 1 failure".
QString summaryLine(const Snapshot &s);

// "7E1": data bits, parity, stop bits.
QString framing(const LineSettings &line);

struct LinkFigures
{
    qint64 exchanges;
    qint64 characters;
    double exchangesPerSecond;
    double cyclesPerSecond; // full read cycles of the screen
    double utilisation;
};
LinkFigures linkFigures(const Snapshot &s, const Options &options);
// --stats: "stats: 12 exchanges in ...", with its line break.
QString statsLine(const Snapshot &s, const Options &options);

} // namespace host

#endif
