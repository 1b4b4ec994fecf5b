// What a run shows: a table for people, one JSON object for programs, and
// the figures of the link.
#ifndef BRENLOW_HOST_REPORT_H
#define BRENLOW_HOST_REPORT_H

#include "host/cli/options.h"
#include "host/model/statuses.h"
#include "host/run/session.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

namespace host {

// A screen variable's status: a failure of any of its units, else
// StatusPending if a unit was never read, else the acceptance.
int varStatus(const ScreenVarState &var);
// What the user sees of it: "no link" while the port is gone, "never read",
// else the meaning of its status.
QString varMeaning(const ScreenVarState &var, const Snapshot &s);
bool linkGone(const Snapshot &s);

// Seconds since the oldest unit was last read well, or -1 if one never was.
double varAge(const ScreenVarState &var, Clock::time_point now);

// "D:100", "X:17".
QString locationName(const Location &location);
QString jsonString(const QString &text);
// n and the noun, plural unless n is 1: "1 frame", "2 frames".
QString counted(qint64 n, const char *singular, const char *plural);

// "D:100:2/float": a variable as the user gave it.
QString varLabel(const VarSpec &asked);
// The label of a screen file with the variable: "Tank level (D:100:2)";
// the variable alone when it has none.
QString varTitle(const VarSpec &asked);
// A variable as one JSON object: name when it has one, area, address, count, format, values,
// status, statusText, stale, failures.
QString varJson(const ScreenVarState &var, const Snapshot &s);
// The same with "stale" as the caller judges it.
QString varJson(const ScreenVarState &var, const Snapshot &s, bool stale);
// "12 frames, 0 retries, 1 failure".
QString summaryLine(const Snapshot &s);

// The live view of --watch: header, each variable with its values in rows
// (16 bits or 8 words, each row led by the address of its first unit),
// stale rows marked, and the summary; cut to fit the terminal's size, header
// and summary kept.
QStringList liveTable(const Snapshot &s, const Options &options, const QString &header, int columns,
                      int rows);

QByteArray tableReport(const Snapshot &s, const Options &options);
// With an error, the object carries it in "error".
QByteArray jsonReport(const Snapshot &s, const Options &options, const QString &error = QString());
// The object a script gets when the run could not start.
QByteArray jsonError(const QString &error);

// One line per request that failed or was dropped, naming it.
QStringList failureLines(const Snapshot &s);

// The run counts as failed when any request failed or was dropped.
bool anyFailure(const Snapshot &s);

// Why the driver refused a request once the loop had started, or empty.
QString refusal(const Snapshot &s);

// After discarded late replies: how late they came and what to raise.
QString lateReplyHint(const Snapshot &s, const Options &options);

// After a run in which no request succeeded: what to check.
QString nothingAnsweredHint(const Snapshot &s, const Options &options);

} // namespace host

#endif
