// The host's serial port: its one baud table, and on POSIX a port on a
// pseudo-terminal, which takes only the table's rates and moves bytes both
// ways.
#include "host/platform/serial_port.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

TEST(BaudTableTest, TheRatesTheOptionsAcceptAreTheTable)
{
    const QStringList listed = host::supportedBaudList().split(QLatin1String(", "));
    // Every rate termios names, 134 standing for its 134.5.
    EXPECT_EQ(listed.first().toStdString(), "50");
    EXPECT_EQ(listed.last().toStdString(), "4000000");
    EXPECT_EQ(listed.size(), 30);
    for (const QString &rate : listed)
        EXPECT_TRUE(host::isSupportedBaud(rate.toLongLong())) << rate.toStdString();
    for (qint64 rate : {0ll, 1ll, 299ll, 12345ll, 14400ll, 2000001ll, 4000001ll, 5000000ll})
        EXPECT_FALSE(host::isSupportedBaud(rate)) << rate;
}

#ifndef _WIN32

// The leader side of a pseudo-terminal; its follower is the port.
class PseudoTerminal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        leader = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(leader, 0);
        ASSERT_EQ(grantpt(leader), 0);
        ASSERT_EQ(unlockpt(leader), 0);
        follower = QString::fromLocal8Bit(ptsname(leader));
    }

    void TearDown() override
    {
        if (leader >= 0)
            close(leader);
    }

    QByteArray readLeader(int want)
    {
        QByteArray got;
        char buffer[64];
        while (got.size() < want) {
            pollfd p = {leader, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            const ssize_t n = read(leader, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.append(buffer, int(n));
        }
        return got;
    }

    int leader = -1;
    QString follower;
};

TEST_F(PseudoTerminal, ARateOutsideTheTableIsRefusedNotReplaced)
{
    host::LineSettings line;
    line.baud = 12345;
    host::SerialPort port(follower, line);
    const std::string error = port.open().toStdString();
    EXPECT_NE(error.find("12345 baud is not a supported rate (rates: 50, 75,"), std::string::npos)
        << error;
    EXPECT_FALSE(port.isOpen());
}

TEST_F(PseudoTerminal, BytesGoBothWays)
{
    host::LineSettings line;
    line.timeoutMs = 500;
    host::SerialPort port(follower, line);
    ASSERT_EQ(port.open().toStdString(), "");
    ASSERT_TRUE(port.isOpen());
    EXPECT_TRUE(port.stillPresent());

    ASSERT_TRUE(port.send(QByteArray("\x02"
                                     "0",
                                     2)));
    EXPECT_EQ(readLeader(2),
              QByteArray("\x02"
                         "0",
                         2));

    // What arrives in pieces is collected up to the count asked for, with
    // what is there beyond it by then: an over-long reply is seen whole.
    ASSERT_EQ(write(leader, "ABC", 3), 3);
    ASSERT_EQ(write(leader, "DEFG", 4), 4);
    QByteArray reply;
    ASSERT_TRUE(port.receive(5, 1000, &reply));
    EXPECT_EQ(reply, QByteArray("ABCDEFG"));
    QByteArray rest;
    ASSERT_TRUE(port.receiveSome(0, &rest));
    EXPECT_EQ(rest, QByteArray());

    // The rest of a reply later than its wire time is still waited for.
    ASSERT_EQ(write(leader, "ABC", 3), 3);
    std::thread slow([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(write(leader, "DE", 2), 2);
    });
    ASSERT_TRUE(port.receive(5, 1000, &reply));
    slow.join();
    EXPECT_EQ(reply, QByteArray("ABCDE"));

    // A silent line gives what came within the timeout: nothing.
    ASSERT_TRUE(port.receive(3, 50, &reply));
    EXPECT_EQ(reply, QByteArray());
    ASSERT_TRUE(port.receiveSome(0, &rest));
    EXPECT_EQ(rest, QByteArray());

    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.receiveSome(0, &rest));
    EXPECT_FALSE(port.send(QByteArray("x")));
}

#ifdef __linux__

// The times this thread blocked so far: each a wake-up when it ends.
long blockedTimes()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST_F(PseudoTerminal, AReplyTakesAFewWakeUpsNotOneACharacter)
{
    host::LineSettings line;
    line.baud = 115200;
    line.timeoutMs = 1000;
    host::SerialPort port(follower, line);
    ASSERT_EQ(port.open().toStdString(), "");
    // A controller's reply as a line delivers it: a character every 87 us
    // (10 bits at 115200), each handed over on its own.
    const int length = 60;
    const std::chrono::microseconds characterTime(87);
    std::thread controller([this, characterTime] {
        const auto start = host::Clock::now();
        for (int i = 0; i < length; ++i) {
            std::this_thread::sleep_until(start + (i + 1) * characterTime);
            const char c = char('A' + i % 26);
            EXPECT_EQ(write(leader, &c, 1), 1);
        }
    });
    const long before = blockedTimes();
    QByteArray reply;
    const bool read = port.receive(length, 1000, &reply);
    const long wakeUps = blockedTimes() - before;
    controller.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(reply.size(), length);
    // The first character, then the rest by its wire time; a loaded machine
    // that hands the characters over late adds a wait or two.
    EXPECT_LE(wakeUps, 8);
}

TEST_F(PseudoTerminal, OnAPacedLineAWholeReplyTakesOneWakeUp)
{
    host::LineSettings line;
    line.baud = 115200;
    line.timeoutMs = 1000;
    host::SerialPort port(follower, line);
    ASSERT_EQ(port.open().toStdString(), "");
    // A controller that answers each frame as a line delivers it: its first
    // character no sooner than the frame's wire time after it, the rest a
    // little faster than the line (so that they are all in by the reply's
    // wire time, whatever the machine's timers).
    const int frameLength = 11;
    const int length = 30;
    const int exchanges = 6;
    const std::chrono::microseconds characterTime(87);
    std::thread controller([&] {
        for (int e = 0; e < exchanges; ++e) {
            const QByteArray frame = readLeader(frameLength);
            const auto start = host::Clock::now() + frameLength * characterTime;
            for (int i = 0; i < length && frame.size() == frameLength; ++i) {
                std::this_thread::sleep_until(start + i * characterTime * 4 / 5);
                const char c = char('A' + i % 26);
                EXPECT_EQ(write(leader, &c, 1), 1);
            }
        }
    });
    // The first exchange shows the line's pace.
    QByteArray reply;
    ASSERT_TRUE(port.send(QByteArray(frameLength, '0')));
    ASSERT_TRUE(port.receive(length, 1000, &reply));
    ASSERT_EQ(reply.size(), length);
    const long before = blockedTimes();
    for (int e = 1; e < exchanges; ++e) {
        ASSERT_TRUE(port.send(QByteArray(frameLength, '0')));
        ASSERT_TRUE(port.receive(length, 1000, &reply));
        EXPECT_EQ(reply.size(), length);
    }
    const long wakeUps = blockedTimes() - before;
    controller.join();
    // Two a reply when the first character is woken for; a loaded machine
    // may add one here and there.
    EXPECT_LE(wakeUps, exchanges - 1 + 3);
}

#endif

#endif

} // namespace
