// The times of the line, from its settings alone: how long a frame and its
// reply take on the wire, how long to wait for a reply, how long the line
// must be quiet before the next frame and how long that wait may last.
#ifndef BRENLOW_HOST_LINE_TIMING_H
#define BRENLOW_HOST_LINE_TIMING_H

#include "host/cli/options.h"

namespace host {

// Every time below stays within an hour.
const int LongestLineMs = 3600000;

// The frame and the reply it calls for (none when replyBytes is negative),
// whole milliseconds rounded up.
int wireMs(const LineSettings &line, int frameBytes, int replyBytes);

// The controller's time to answer (--timeout-ms), plus the wire time.
int replyTimeoutMs(const LineSettings &line, int wireTimeMs);

// The quiet time of one settle: --settle-ms, else the reply timeout; at least
// the run's floor (the latest late reply seen).
int quietMs(const LineSettings &line, int replyTimeoutMs, int floorMs);

// The late window's least default: a controller may answer seconds late.
const int LeastLateWatchMs = 5000;

// How long the line is watched for a late reply after a reply timeout (the
// late window): --late-watch-ms, else three reply timeouts, at least
// LeastLateWatchMs; at most --reconnect-s.
int lateWatchMs(const LineSettings &line, int replyTimeoutMs, int reconnectS);

// The longest one settle may last, from its start: its least wait or quiet
// time, whichever is longer, plus a reply timeout for every sending the
// retries allow; the part beyond the quiet time at most --reconnect-s.
int settleLimitMs(int replyTimeoutMs, int quietMs, int leastMs, int retries, int reconnectS);

} // namespace host

#endif
