// The time of day that records carry, and the steady clock's moments turned
// into it.
#ifndef BRENLOW_HOST_WALL_CLOCK_H
#define BRENLOW_HOST_WALL_CLOCK_H

#include "host/platform/steady_clock.h"

#include <QtCore/QString>

namespace host {

// Now as ISO-8601 local time with milliseconds and the offset from UTC:
// "2026-12-30T10:31:02.123+01:00".
QString wallClockNow();

// One moment on both clocks: what turns the steady times of reads into the
// time of day.
struct WallAnchor
{
    Clock::time_point steady;
    qint64 utcMs = 0; // milliseconds since 1970-01-01T00:00:00Z
};

WallAnchor wallAnchorNow();

// The steady moment `at` as UTC ISO-8601 with milliseconds, as `wall`
// relates the clocks: "2026-12-30T09:31:02.123Z".
QString utcText(Clock::time_point at, const WallAnchor &wall);

} // namespace host

#endif
