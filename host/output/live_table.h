// The live view of --watch on a terminal.
#ifndef BRENLOW_HOST_LIVE_TABLE_H
#define BRENLOW_HOST_LIVE_TABLE_H

#include "host/cli/options.h"
#include "host/output/sparkline.h"
#include "host/run/session.h"

#include <QtCore/QStringList>

namespace host {

// How many of the last writes and one-shot reads, and of the lines refused,
// the live table shows.
const int LiveOutcomes = 5;

// The header, each variable with its values in rows (16 bits or 8 words,
// each row led by the address of its first unit), stale rows marked, a
// numeric variable's trend after its first row where it fits, with
// --commands the last writes and one-shot reads with their outcomes and the
// last lines refused (notes), and the summary; cut to fit the terminal's
// size, header, outcomes and summary kept.
QStringList liveTable(const Snapshot &s, const Options &options, const QString &header, int columns,
                      int rows, const QStringList &notes = QStringList(),
                      const Trends &trends = Trends());

} // namespace host

#endif
