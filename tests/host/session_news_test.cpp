// The session's waiters on a pseudo-terminal, the test answering as the
// controller: woken for news (a failure, a nudge, a read cycle when they
// wait for one), never for each completed read.
#include "host/cli/options.h"
#include "host/platform/serial_port.h"
#include "host/run/driver_api.h"
#include "host/run/session.h"
#include "tests/support/replies.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using host::Clock;

// Answers every frame on the leader side of a pseudo-terminal with a read
// of one word, or with NAK once told to.
class Controller
{
public:
    explicit Controller(int leader) : leader_(leader), thread_(&Controller::run, this) {}
    ~Controller()
    {
        stop_ = true;
        thread_.join();
    }

    std::atomic<bool> nak{false};

private:
    void run()
    {
        QByteArray frame;
        char buffer[64];
        while (!stop_) {
            pollfd p = {leader_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = read(leader_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            frame.append(buffer, int(n));
            // A frame ends with ETX and its two sum digits.
            const int etx = frame.indexOf('\x03');
            if (etx < 0 || frame.size() < etx + 3)
                continue;
            frame.clear();
            const QByteArray reply = nak ? QByteArray(1, '\x15') : dataReply("0000");
            if (write(leader_, reply.constData(), size_t(reply.size())) != reply.size())
                return;
        }
    }

    int leader_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SessionNews : public ::testing::Test
{
protected:
    void SetUp() override
    {
        leader = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(leader, 0);
        ASSERT_EQ(grantpt(leader), 0);
        ASSERT_EQ(unlockpt(leader), 0);
        follower = ptsname(leader);
        const char *args[] = {"brenlow-host",    "--port",  follower.c_str(), "--var",
                              "D:100:1",         "--watch", "--poll-ms",      "0",
                              "--retries",       "0",       "--timeout-ms",   "200",
                              "--late-watch-ms", "200"};
        ASSERT_EQ(
            host::parseOptions(int(sizeof args / sizeof *args), const_cast<char **>(args), &options)
                .toStdString(),
            "");
        ASSERT_EQ(driver.load(QString::fromLocal8Bit(BRENLOW_LIBRARY_PATH)).toStdString(), "");
        port.reset(new host::SerialPort(QString::fromLocal8Bit(follower.c_str()), options.line));
        ASSERT_EQ(port->open().toStdString(), "");
        controller.reset(new Controller(leader));
        session.reset(new host::Session(driver, *port, options));
        ASSERT_EQ(session->start().toStdString(), "");
        ASSERT_EQ(session->screenReady().toStdString(), "");
    }

    void TearDown() override
    {
        if (session)
            session->stop();
        session.reset();
        controller.reset();
        port.reset();
        if (leader >= 0)
            close(leader);
    }

    // Polls for the read cycles; false when they did not come within 10 s.
    bool cyclesReach(qint64 cycles)
    {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
        while (session->readCycles() < cycles && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return session->readCycles() >= cycles;
    }

    // How often a waiter in waitForChange with no timeout of its own woke
    // while the session completed `reads` more read cycles; the test's
    // nudge at their end is the last wake.
    int wakesOver(qint64 reads, bool readCycle)
    {
        std::atomic<bool> done{false};
        std::atomic<int> wakes{0};
        session->waitForChange(0, readCycle); // what was news before
        std::thread waiter([&] {
            while (!done) {
                session->waitForChange(60000, readCycle);
                ++wakes;
            }
        });
        EXPECT_TRUE(cyclesReach(session->readCycles() + reads));
        done = true;
        session->nudge();
        waiter.join();
        return wakes;
    }

    int leader = -1;
    std::string follower;
    host::Options options;
    host::DriverApi driver;
    std::unique_ptr<host::SerialPort> port;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<host::Session> session;
};

TEST_F(SessionNews, AWaiterSleepsThroughReadsThatAreNoNews)
{
    // The first cycle's reads are news: the values turned live.
    ASSERT_TRUE(cyclesReach(2));
    EXPECT_LE(wakesOver(100, false), 2);
}

TEST_F(SessionNews, AWaiterForReadCyclesWakesAtTheirEnds)
{
    ASSERT_TRUE(cyclesReach(2));
    EXPECT_GE(wakesOver(100, true), 10);
}

TEST_F(SessionNews, AFailureAndANudgeEndAWaitAtOnce)
{
    ASSERT_TRUE(cyclesReach(2));
    session->waitForChange(0, false);
    controller->nak = true;
    const Clock::time_point start = Clock::now();
    session->waitForChange(60000, false);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_GT(session->snapshot().counters.failures, 0);

    // Given before the wait, a nudge is not lost.
    session->nudge();
    const Clock::time_point nudged = Clock::now();
    session->waitForChange(60000, false);
    EXPECT_LT(Clock::now() - nudged, std::chrono::seconds(10));
}

} // namespace

#endif
