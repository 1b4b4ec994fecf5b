// The screen side of a run while the loop goes: to the end of a single run,
// or watching, with one redraw or record per interval.
#ifndef BRENLOW_HOST_WATCH_H
#define BRENLOW_HOST_WATCH_H

#include "host/cli/options.h"
#include "host/output/watch_output.h"
#include "host/platform/sim_process.h"
#include "host/run/session.h"
#include "host/run/command_feed.h"
#include "host/run/silence_watch.h"

#include <QtCore/QString>

namespace host {

// Runs until everything is settled; empty when the run ended as it should,
// else why it ended early. sim: the simulator the run started, or null;
// notice looks at the line as the run goes.
QString runToEnd(Session &session, SimProcess *sim, SilenceNotice &notice);

// Watches until interrupted, the cycles are shown or stdout's reader goes:
// one redraw or record per interval, the first once the screen was read.
// Empty, or why it ended early.
// commands: what --commands brings in, or null.
QString watch(Session &session, SimProcess *sim, WatchOutput &out, const Options &options,
              SilenceNotice &notice, CommandFeed *commands);

} // namespace host

#endif
