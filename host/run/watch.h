// The screen side of a run while the loop goes: to the end of a single run,
// or watching, with one redraw or record per interval.
#ifndef BRENLOW_HOST_WATCH_H
#define BRENLOW_HOST_WATCH_H

#include "host/cli/options.h"
#include "host/output/watch_output.h"
#include "host/platform/sim_process.h"
#include "host/run/session.h"

#include <QtCore/QString>

namespace host {

// Runs until everything is settled; empty when the run ended as it should,
// else why it ended early. sim: the simulator the run started, or null.
QString runToEnd(Session &session, SimProcess *sim);

// Watches until interrupted, the cycles are shown or stdout's reader goes:
// one redraw or record per interval, the first once the screen was read.
// Empty, or why it ended early.
QString watch(Session &session, SimProcess *sim, WatchOutput &out, const Options &options);

} // namespace host

#endif
