// The live view of --watch on a terminal.
#ifndef BRENLOW_HOST_LIVE_TABLE_H
#define BRENLOW_HOST_LIVE_TABLE_H

#include "host/cli/options.h"
#include "host/run/session.h"

#include <QtCore/QStringList>

namespace host {

// The header, each variable with its values in rows (16 bits or 8 words,
// each row led by the address of its first unit), stale rows marked, and
// the summary; cut to fit the terminal's size, header and summary kept.
QStringList liveTable(const Snapshot &s, const Options &options, const QString &header, int columns,
                      int rows);

} // namespace host

#endif
