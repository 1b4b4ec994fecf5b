// The screen side of a run while the loop goes: to the end of a single run,
// or watching, with one redraw or record per interval.
#ifndef BRENLOW_HOST_WATCH_H
#define BRENLOW_HOST_WATCH_H

#include "host/cli/options.h"
#include "host/output/watch_output.h"
#include "host/platform/sim_process.h"
#include "host/platform/steady_clock.h"
#include "host/run/session.h"
#include "host/run/command_feed.h"
#include "host/run/silence_watch.h"

#include <QtCore/QString>

#include <chrono>

namespace host {

// When a watch shows its next redraw or record: the first once the first
// read cycle completed, then one per interval, each holding the latest
// completed cycle. One due before a cycle completed since the last waits for
// it up to half an interval (a cycle started with the interval completes a
// little after it), then shows the values as they are; one that got its
// cycle by waiting sets the pace from then on, so the records follow the
// cycles. Without screen variables nothing is waited for.
class RecordPace
{
public:
    RecordPace(std::chrono::milliseconds interval, bool reads);

    // Whether to show now, with `cycles` read cycles completed.
    bool due(Clock::time_point now, qint64 cycles);
    // A record was shown at `now` holding `cycles` cycles.
    void shown(Clock::time_point now, qint64 cycles);
    // Whether the watch waits for a read cycle to complete (rather than for
    // a time), and until when it looks again at the latest.
    bool awaitsCycle() const { return reads_ && (!started_ || waiting_); }
    Clock::time_point nextLook() const;

private:
    std::chrono::milliseconds interval_;
    bool reads_;
    bool started_ = false;
    bool waiting_ = false; // due, and no cycle completed since the last record
    Clock::time_point due_;
    qint64 cycles_ = 0; // at the last record
};

// Runs until everything is settled; empty when the run ended as it should,
// else why it ended early. sim: the simulator the run started, or null;
// notice looks at the line as the run goes.
QString runToEnd(Session &session, SimProcess *sim, SilenceNotice &notice);

// Watches until interrupted, --cycles read cycles have completed and been
// shown, or stdout's reader goes: redraws or records paced by RecordPace.
// Empty, or why it ended early.
// commands: what --commands brings in, or null.
QString watch(Session &session, SimProcess *sim, WatchOutput &out, const Options &options,
              SilenceNotice &notice, CommandFeed *commands);

} // namespace host

#endif
