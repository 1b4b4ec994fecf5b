// How long the line may stay quiet inside a frame: a sender that stopped part-way (one
// with the wrong frame format, one that went away) is not waited for, so its fragment
// cannot spoil the next good frame.
#ifndef BRENLOW_SIM_FRAME_SILENCE_H
#define BRENLOW_SIM_FRAME_SILENCE_H

#include "sim/pacing.h"

namespace sim {

class FrameSilence
{
public:
    static constexpr std::chrono::milliseconds Limit{100};

    // The line was last read, and its bytes handled, at `when`.
    void heard(Clock::time_point when) { lastHeard_ = when; }
    // Whole milliseconds to wait for more before the limit runs out, rounded up so a
    // wait never ends before it; 0 once it has.
    int waitMs(Clock::time_point now) const;
    bool runOut(Clock::time_point now) const { return now - lastHeard_ >= Limit; }

private:
    Clock::time_point lastHeard_;
};

} // namespace sim

#endif
