// A signal that ends the run wakes every InterruptWake alive, at once and
// from a thread of the platform's, so that a wait for something else ends.
#include "host/platform/console.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

namespace {

TEST(InterruptWakeTest, ASignalWakesEveryWaitAlive)
{
    host::installSignalHandlers();
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    const auto wake = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++wakes;
        woken.notify_all();
    };
    host::InterruptWake first(wake);
    host::InterruptWake second(wake);
    ASSERT_EQ(raise(SIGHUP), 0);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(woken.wait_for(lock, std::chrono::seconds(10), [&] { return wakes == 2; }));
    EXPECT_TRUE(host::interrupted());
}

} // namespace

#endif
