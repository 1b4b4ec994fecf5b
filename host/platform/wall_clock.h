// The time of day that records carry.
#ifndef BRENLOW_HOST_WALL_CLOCK_H
#define BRENLOW_HOST_WALL_CLOCK_H

#include <QtCore/QString>

namespace host {

// Now as ISO-8601 local time with milliseconds and the offset from UTC:
// "2026-12-30T10:31:02.123+01:00".
QString wallClockNow();

} // namespace host

#endif
