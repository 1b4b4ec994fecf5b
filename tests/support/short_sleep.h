// Sleeps of less than a millisecond. MinGW's sleep_for rounds them down to
// whole milliseconds, so they return at once there and a pacing loop would
// spin; there they last one millisecond instead.
#ifndef BRENLOW_TEST_SHORT_SLEEP_H
#define BRENLOW_TEST_SHORT_SLEEP_H

#include <chrono>
#include <thread>

inline void sleepAtLeast(std::chrono::microseconds duration)
{
#if defined(_WIN32)
    if (duration < std::chrono::milliseconds(1))
        duration = std::chrono::milliseconds(1);
#endif
    std::this_thread::sleep_for(duration);
}

#endif
