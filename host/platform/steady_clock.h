// The clock of the host's timeouts, intervals and ages: steady, unlike the
// time of day that records carry.
#ifndef BRENLOW_HOST_STEADY_CLOCK_H
#define BRENLOW_HOST_STEADY_CLOCK_H

#include <chrono>

namespace host {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left until deadline; 0 once it has passed.
inline int millisecondsUntil(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

} // namespace host

#endif
