/*
 * Turns what is left of the silence limit into a whole-millisecond poll timeout.
 */
#include "sim/frame_silence.h"

namespace sim {

constexpr std::chrono::milliseconds FrameSilence::Limit;

int FrameSilence::waitMs(Clock::time_point now) const
{
    const Clock::duration left = lastHeard_ + Limit - now;
    if (left <= Clock::duration::zero())
        return 0;
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    // With 99.2 ms left, whole is 99 and the result 100.
    return static_cast<int>(whole.count() + (whole < left ? 1 : 0));
}

} // namespace sim
