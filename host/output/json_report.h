// The report of a run for programs: one JSON object, and the object of an
// error.
#ifndef BRENLOW_HOST_JSON_REPORT_H
#define BRENLOW_HOST_JSON_REPORT_H

#include "host/cli/options.h"
#include "host/platform/wall_clock.h"
#include "host/run/session.h"

#include <QtCore/QByteArray>

namespace host {

// A variable as one JSON object: name when it has one, area, address, count,
// format, values, status, statusText, stale, failures, and readAt: when the
// read its values came from was made (readAtText), null if never.
QString varJsonWithReadAt(const ScreenVarState &var, const Snapshot &s, const QString &readAt);
// The same without readAt, with "stale" as the caller judges it, and values
// (JSON) in place of those read when given (once read: never-read stays null).
QString varJson(const ScreenVarState &var, const Snapshot &s, bool stale,
                const QString &values = QString());
// A readAtText as JSON: a string, or null when empty.
QString readAtJson(const QString &readAt);
// A write or one-shot read as one JSON object: [name,] area, address,
// [count,] format, values, status, statusText (a read also its result),
// dropped, and settledAt when given: when it settled (UTC).
QString writeJson(const WriteState &write, const QString &settledAt = QString());
QString onceReadJson(const OnceReadState &read, const QString &settledAt = QString());
// --stats as one JSON object: the link's figures.
QString statsJson(const Snapshot &s, const Options &options);

// With an error, the object carries it in "error"; wall turns the times of
// the reads into the time of day.
QByteArray jsonReport(const Snapshot &s, const WallAnchor &wall, const Options &options,
                      const QString &error = QString());
// The object a script gets when the run could not start.
QByteArray jsonError(const QString &error);

} // namespace host

#endif
