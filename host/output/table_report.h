// The report of a single run for people: the screen variables, the writes
// and the one-shot reads as tables, and the summary.
#ifndef BRENLOW_HOST_TABLE_REPORT_H
#define BRENLOW_HOST_TABLE_REPORT_H

#include "host/cli/options.h"
#include "host/run/session.h"

#include <QtCore/QByteArray>

namespace host {

QByteArray tableReport(const Snapshot &s, const Options &options);

// A cell of a table: the text, padded to width, and one space.
QString column(const QString &text, int width);

} // namespace host

#endif
