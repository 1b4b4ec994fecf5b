// What the gateway says of a value and of the link, from a session snapshot:
// a value is served as live only when it was read well in the last cycle
// with the port there.
#ifndef BRENLOW_GATEWAY_SERVED_STATE_H
#define BRENLOW_GATEWAY_SERVED_STATE_H

#include "host/run/session.h"

#include <QtCore/QString>

namespace gateway {

// Never read, a failed last read, or no link.
bool servedStale(const host::ScreenVarState &var, const host::Snapshot &s);

// The port is there and some value was read well in its last cycle.
bool linkUp(const host::Snapshot &s);

// UTC ISO-8601 with milliseconds of a moment of the steady clock.
QString wallTime(host::Clock::time_point at, host::Clock::time_point now);

// A value's state as one JSON object: the host's fields, stale by the rule
// above, and "time", when its oldest unit was last read well (null if never).
QString stateJson(const host::ScreenVarState &var, const host::Snapshot &s);

// The link as one JSON object: "state" up or down, the port and its state.
QString linkJson(const host::Snapshot &s, const QString &port);

} // namespace gateway

#endif
