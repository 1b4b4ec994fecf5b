// The line's times from its settings: wire time, reply timeout, quiet time,
// the late-reply watch and the limit of one settle.
#include "host/run/line_timing.h"

#include <gtest/gtest.h>

namespace {

using namespace host;

LineSettings line(int baud, int dataBits, char parity, int stopBits)
{
    LineSettings l;
    l.baud = baud;
    l.dataBits = dataBits;
    l.parity = parity;
    l.stopBits = stopBits;
    return l;
}

struct WireCase
{
    LineSettings line;
    int frameBytes;
    int replyBytes;
    int wireMs;
};

TEST(LineTimingTest, WireTimeCountsEveryBitOfFrameAndReplyRoundedUp)
{
    const WireCase cases[] = {
        // 23 characters of 10 bits at 9600 baud: 23.96 ms.
        {line(9600, 7, 'E', 1), 11, 12, 24},
        // A reply of any length counts nothing.
        {line(9600, 7, 'E', 1), 11, -1, 12},
        // 11 bits a character: 8 data bits, no parity, two stop bits.
        {line(19200, 8, 'N', 2), 100, 100, 115},
        {line(2000000, 8, 'N', 1), 1, 0, 1},
        // A frame far too long for the line stays within an hour.
        {line(300, 8, 'E', 2), 2000000, 2000000, LongestLineMs},
    };
    for (const WireCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.line.baud << " baud, " << c.frameBytes << "+" << c.replyBytes);
        EXPECT_EQ(wireMs(c.line, c.frameBytes, c.replyBytes), c.wireMs);
    }
}

TEST(LineTimingTest, ReplyTimeoutIsTheControllersTimePlusTheWireTime)
{
    LineSettings l;
    l.timeoutMs = 100;
    EXPECT_EQ(replyTimeoutMs(l, 24), 124);
    l.timeoutMs = 600000;
    EXPECT_EQ(replyTimeoutMs(l, LongestLineMs), LongestLineMs);
}

struct QuietCase
{
    int settleMs; // --settle-ms, -1 not given
    int floorMs;
    int quietMs;
};

TEST(LineTimingTest, QuietTimeIsTheSettleTimeOrTheReplyTimeoutAtLeastTheFloor)
{
    const QuietCase cases[] = {
        {-1, 0, 124}, {50, 0, 50}, {0, 0, 0}, {-1, 300, 300}, {50, 300, 300}, {500, 300, 500},
    };
    for (const QuietCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "settle " << c.settleMs << ", floor " << c.floorMs);
        LineSettings l;
        l.settleMs = c.settleMs;
        EXPECT_EQ(quietMs(l, 124, c.floorMs), c.quietMs);
    }
}

struct WatchCase
{
    int lateWatchMs; // --late-watch-ms, -1 not given
    int reconnectS;
    int watchMs;
};

TEST(LineTimingTest, LateWatchIsFiveSecondsOrThreeReplyTimeoutsOrAsGivenAtMostTheReconnectTime)
{
    LineSettings slow;
    EXPECT_EQ(lateWatchMs(slow, 2000, 10), 6000);
    EXPECT_EQ(lateWatchMs(slow, 2000, 4), 4000);
    const WatchCase cases[] = {
        {-1, 10, 5000},  {500, 10, 500},          {0, 10, 0}, {-1, 0, 0}, {-1, 3, 3000},
        {5000, 1, 1000}, {600000, 86400, 600000},
    };
    for (const WatchCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "watch " << c.lateWatchMs << ", reconnect " << c.reconnectS);
        LineSettings l;
        l.lateWatchMs = c.lateWatchMs;
        EXPECT_EQ(lateWatchMs(l, 124, c.reconnectS), c.watchMs);
    }
}

struct LimitCase
{
    int quietMs;
    int leastMs;
    int retries;
    int reconnectS;
    int limitMs;
};

TEST(LineTimingTest, ASettleEndsAfterItsWaitAndAReplyTimeoutPerSendingBoundedByReconnect)
{
    const LimitCase cases[] = {
        // The late watch is the longer wait; one sending.
        {124, 372, 0, 10, 496},
        {124, 372, 2, 10, 744},
        // The floor is.
        {5000, 0, 2, 10, 5372},
        // --reconnect-s bounds what comes beyond the wait, not the wait.
        {124, 0, 1000, 1, 1124},
        {124, 372, 2, 0, 372},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "quiet " << c.quietMs << ", least " << c.leastMs
                                        << ", retries " << c.retries);
        EXPECT_EQ(settleLimitMs(124, c.quietMs, c.leastMs, c.retries, c.reconnectS), c.limitMs);
    }
}

} // namespace
