// The late-reply guard's decisions on scripted lines: when the line must
// settle, for how long, what lengthens the settle time, that noise ends a
// settle at its limit without lengthening anything, and the watch of the line
// at the port's opening.
#include "host/run/late_reply_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace host;

// A reply of the controller's form around body.
QByteArray reply(const std::string &body)
{
    QByteArray frame = QByteArray(1, '\x02') + QByteArray(body.c_str()) + '\x03';
    int sum = 0;
    for (int i = 1; i < frame.size(); ++i)
        sum += quint8(frame.at(i));
    return frame + QByteArray::number(sum & 0xFF, 16).rightJustified(2, '0').toUpper();
}

// The reply to a read of one word: STX "0B00" ETX "D5", 8 characters.
const QByteArray WordReply = reply("0B00");
const int Wanted = 8;
// --timeout-ms 100 and 24 ms on the wire.
const int WireMs = 24;
const int ReplyTimeoutMs = 124;

struct HoldsCase
{
    QByteArray bytes;
    int wanted;
    bool holds;
};

TEST(LateReplyGuardTest, OnlyAWholeReplyOfTheControllersFormCountsAsOne)
{
    const HoldsCase cases[] = {
        {WordReply, Wanted, true},
        {"\xFF" + WordReply + "\xFF", Wanted, true},
        {QByteArray("\x02\x30\x42\x30\x30\x03\x44\x36", 8), Wanted, false}, // checksum off
        {WordReply.left(7), Wanted, false},
        {QByteArray(1, '\x02') + WordReply, Wanted, true}, // a stray STX before it
        {QByteArray("\xFF\xFF\x55"), Wanted, false},
        {QByteArray(1, '\x06'), 1, true},
        {QByteArray(1, '\x15'), 1, true},
        {QByteArray(1, '\x06'), Wanted, false},
        {QByteArray("\xFF"), 1, false},
    };
    for (const HoldsCase &c : cases) {
        SCOPED_TRACE(c.bytes.toHex().constData());
        EXPECT_EQ(holdsReply(c.bytes, c.wanted), c.holds);
    }
}

class GuardTest : public testing::Test
{
protected:
    GuardTest() : guard_(settings(), 0, 10) {}

    static LineSettings settings()
    {
        LineSettings line;
        line.timeoutMs = ReplyTimeoutMs - WireMs;
        return line;
    }

    static Clock::time_point at(int ms) { return Start + std::chrono::milliseconds(ms); }

    // One sending at sentMs and what came back by replyMs; true when the
    // line must settle then.
    bool exchange(int sentMs, const QByteArray &got, int replyMs, bool resend = false)
    {
        guard_.sent(at(sentMs));
        guard_.replied(got, Wanted, at(replyMs));
        return guard_.mustSettle(resend, ReplyTimeoutMs, WireMs, at(replyMs));
    }

    // Listens from fromMs with bytes arriving at each of arrivals, to the
    // end of the settle; returns when it ended and sets *quiet.
    int settleThrough(int fromMs, const std::vector<std::pair<int, QByteArray>> &arrivals,
                      bool *quiet)
    {
        int now = fromMs;
        size_t next = 0;
        for (;;) {
            const int listen = guard_.listenMs(at(now));
            if (listen == 0)
                break;
            if (next < arrivals.size() && arrivals[next].first < now + listen) {
                now = arrivals[next].first;
                guard_.heard(arrivals[next].second, at(now));
                ++next;
            } else {
                now += listen;
            }
        }
        *quiet = guard_.endSettle(at(now));
        return now;
    }

    static const Clock::time_point Start;
    LateReplyGuard guard_;
};

const Clock::time_point GuardTest::Start = Clock::time_point() + std::chrono::hours(1);

TEST_F(GuardTest, AWholeReplyToTheOnlySendingNeedsNoSettle)
{
    EXPECT_FALSE(exchange(0, WordReply, 10));
    EXPECT_FALSE(exchange(10, WordReply, 20));
}

// The late window with --timeout-ms 100: 5 s, longer than three reply timeouts.
const int WindowMs = 5000;

TEST_F(GuardTest, AfterATimeoutWithNoResendTheLineIsWatchedForTheLateWindow)
{
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    EXPECT_TRUE(guard_.watchingLate());
    bool quiet = false;
    EXPECT_EQ(settleThrough(ReplyTimeoutMs, {}, &quiet), ReplyTimeoutMs + WindowMs + 1);
    EXPECT_TRUE(quiet);
    EXPECT_FALSE(guard_.watchingLate());
}

TEST_F(GuardTest, BeforeAResendTheQuietTimeIsEnough)
{
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs, true));
    EXPECT_FALSE(guard_.watchingLate());
    bool quiet = false;
    EXPECT_EQ(settleThrough(ReplyTimeoutMs, {}, &quiet), 2 * ReplyTimeoutMs + 1);
    EXPECT_TRUE(quiet);
}

TEST_F(GuardTest, ALateReplyInTheWatchRaisesTheFloorToItsDelay)
{
    // A 300 ms controller, --timeout-ms 100, --retries 0.
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    bool quiet = false;
    const int end = settleThrough(ReplyTimeoutMs, {{300, WordReply}}, &quiet);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(guard_.floorMs(), 300);
    EXPECT_EQ(guard_.lateReplies(), 1);
    // Quiet for the floor after the late reply.
    EXPECT_EQ(end, 300 + 300 + 1);
    // An over-long reply to the next frame now settles the floor, not the
    // reply timeout.
    ASSERT_TRUE(exchange(end, WordReply + "\xFF", end + 10));
    EXPECT_EQ(settleThrough(end + 10, {}, &quiet), end + 10 + 300 + 1);
}

TEST_F(GuardTest, AReplyLateInTheWatchIsNoNoise)
{
    // The reply comes near the watch's end: the quiet time it raises ends
    // beyond the settle's first limit, and the line is quiet after it.
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    bool quiet = false;
    const int end = settleThrough(ReplyTimeoutMs, {{450, WordReply}}, &quiet);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(guard_.floorMs(), 450);
    EXPECT_EQ(end, 450 + 450 + 1);
}

TEST_F(GuardTest, LateRepliesForEverEndTheSettleByReconnectS)
{
    // Whole replies every 100 ms for ever: each raises the floor, and the
    // settle still ends, --reconnect-s (10 s here) past its first quiet time.
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    std::vector<std::pair<int, QByteArray>> replies;
    for (int t = ReplyTimeoutMs + 100; t < 100000; t += 100)
        replies.push_back(std::make_pair(t, WordReply));
    bool quiet = true;
    EXPECT_EQ(settleThrough(ReplyTimeoutMs, replies, &quiet), ReplyTimeoutMs + WindowMs + 10000);
    EXPECT_FALSE(quiet);
}

TEST_F(GuardTest, ALateReplyInPiecesCountsOnceWhole)
{
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    bool quiet = false;
    settleThrough(ReplyTimeoutMs, {{250, WordReply.left(3)}, {260, WordReply.mid(3)}}, &quiet);
    EXPECT_EQ(guard_.lateReplies(), 1);
    EXPECT_EQ(guard_.floorMs(), 260);
}

TEST_F(GuardTest, StrayBytesEndTheSettleAtItsLimitAndLengthenNothing)
{
    // One stray byte every 30 ms for ever.
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    std::vector<std::pair<int, QByteArray>> noise;
    for (int t = ReplyTimeoutMs + 30; t < 100000; t += 30)
        noise.push_back(std::make_pair(t, QByteArray("\xFF")));
    bool quiet = true;
    // The late window plus one reply timeout for the one sending (each wait
    // rounded up past its end, as all waits here are).
    EXPECT_EQ(settleThrough(ReplyTimeoutMs, noise, &quiet),
              ReplyTimeoutMs + WindowMs + ReplyTimeoutMs + 1);
    EXPECT_FALSE(quiet);
    EXPECT_EQ(guard_.floorMs(), 0);
    EXPECT_EQ(guard_.lateReplies(), 0);
}

TEST_F(GuardTest, NoiseThenSilenceEndsAQuietTimeAfterTheLastByte)
{
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs, true));
    bool quiet = false;
    const int end =
        settleThrough(ReplyTimeoutMs, {{150, "\xFF"}, {180, "\xFF"}, {210, "\xFF"}}, &quiet);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(end, 210 + ReplyTimeoutMs + 1);
    EXPECT_EQ(guard_.floorMs(), 0);
}

TEST_F(GuardTest, AReplyTakenWithTwoSendingsUnansweredSettlesAsLongAsItMayHaveBeenLate)
{
    // The first sending's answer is late and taken for the resend's; the
    // resend's own answer is still to come.
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs, true));
    bool quiet = false;
    const int resendAt = settleThrough(ReplyTimeoutMs, {}, &quiet);
    ASSERT_TRUE(exchange(resendAt, WordReply, 300));
    EXPECT_EQ(settleThrough(300, {}, &quiet), 300 + 300 + WireMs + 1);
    EXPECT_EQ(guard_.floorMs(), 0);
    // Once that answer does come, the reply taken was late too.
    ASSERT_TRUE(exchange(1000, QByteArray(), 1000 + ReplyTimeoutMs, true));
    const int again = settleThrough(1000 + ReplyTimeoutMs, {}, &quiet);
    ASSERT_TRUE(exchange(again, WordReply, 1400));
    settleThrough(1400, {{1500, WordReply}}, &quiet);
    EXPECT_EQ(guard_.floorMs(), 400);
}

struct RaiseCase
{
    int lateAtMs;  // a whole late reply this long after the only sending
    int timeoutMs; // the reply timeout after the watch
};

TEST_F(GuardTest, ALateReplyRaisesTheReplyTimeoutAboveItsDelayAtMostTheLateWindow)
{
    const RaiseCase cases[] = {
        {120, 150},
        {300, 375},
        {3500, 4375},
        {4900, WindowMs},
    };
    for (const RaiseCase &c : cases) {
        SCOPED_TRACE(c.lateAtMs);
        LateReplyGuard guard(settings(), 0, 10);
        guard.sent(at(0));
        guard.replied(QByteArray(), Wanted, at(ReplyTimeoutMs));
        ASSERT_TRUE(guard.mustSettle(false, ReplyTimeoutMs, WireMs, at(ReplyTimeoutMs)));
        EXPECT_TRUE(guard.silent());
        EXPECT_EQ(guard.replyTimeoutMs(ReplyTimeoutMs), ReplyTimeoutMs);
        EXPECT_TRUE(guard.heard(WordReply, at(c.lateAtMs)));
        guard.endSettle(at(c.lateAtMs + 1000));
        EXPECT_EQ(guard.replyTimeoutMs(ReplyTimeoutMs), c.timeoutMs);
        EXPECT_EQ(guard.lateReplies(), 1);
    }
}

TEST_F(GuardTest, ARunOfOnTimeRepliesBringsTheRaiseDownToWhatTheyNeed)
{
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    bool quiet = false;
    int now = settleThrough(ReplyTimeoutMs, {{300, WordReply}}, &quiet);
    ASSERT_EQ(guard_.replyTimeoutMs(ReplyTimeoutMs), 375);
    // Replies 80 ms after their frame: one short of the run, nothing changes.
    for (int i = 0; i + 1 < LateReplyGuard::OnTimeRun; ++i, now += 100)
        EXPECT_FALSE(exchange(now, WordReply, now + 80));
    EXPECT_EQ(guard_.replyTimeoutMs(ReplyTimeoutMs), 375);
    EXPECT_FALSE(exchange(now, WordReply, now + 80));
    EXPECT_EQ(guard_.raisedMs(), 100);
    EXPECT_EQ(guard_.replyTimeoutMs(ReplyTimeoutMs), ReplyTimeoutMs);
}

TEST_F(GuardTest, MoreLateRepliesThanSendingsAreABurstThatRaisesNothing)
{
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    bool quiet = false;
    settleThrough(ReplyTimeoutMs, {{300, WordReply}, {301, WordReply}, {302, WordReply}}, &quiet);
    EXPECT_EQ(guard_.replyTimeoutMs(ReplyTimeoutMs), ReplyTimeoutMs);
}

TEST_F(GuardTest, AFrameToASilentControllerIsAProbeWhoseLateRepliesAreHeldAnswers)
{
    // Given up with nothing heard: silent. The next frame is a probe.
    ASSERT_TRUE(exchange(0, QByteArray(), ReplyTimeoutMs));
    bool quiet = false;
    int now = settleThrough(ReplyTimeoutMs, {}, &quiet);
    ASSERT_TRUE(guard_.silent());
    ASSERT_TRUE(exchange(now, QByteArray(), now + ReplyTimeoutMs));
    // Answers it held come in the watch: the line must then stay quiet for
    // the whole late window, and nothing is raised or counted late.
    const int burstAt = now + 2000;
    const int end = settleThrough(now + ReplyTimeoutMs,
                                  {{burstAt, WordReply}, {burstAt + 5, WordReply}}, &quiet);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(end, burstAt + 5 + WindowMs + 1);
    EXPECT_EQ(guard_.heldBursts(), 1);
    EXPECT_EQ(guard_.lateReplies(), 0);
    EXPECT_EQ(guard_.floorMs(), 0);
    EXPECT_EQ(guard_.replyTimeoutMs(ReplyTimeoutMs), ReplyTimeoutMs);
    // A reply taken ends the silence.
    EXPECT_FALSE(exchange(end, WordReply, end + 10));
    EXPECT_FALSE(guard_.silent());
}

TEST_F(GuardTest, ALostPortForgetsTheSendingsBeforeIt)
{
    guard_.sent(at(0));
    guard_.portLost();
    EXPECT_FALSE(exchange(500, WordReply, 510));
}

// At the port's opening the line must be quiet for the late window first:
// answers to frames sent before (a whole reply, a lone ACK) are late replies
// of another program's, of no delay of this run's.
TEST_F(GuardTest, AtTheOpeningTheLineIsQuietForTheLateWindowItsRepliesRaiseNothing)
{
    guard_.opened(ReplyTimeoutMs, at(0));
    EXPECT_FALSE(guard_.watchingLate()); // a stop cuts it short: nothing of ours is due
    bool quiet = false;
    const int end = settleThrough(0, {{1500, WordReply}, {2000, QByteArray(1, '\x06')}}, &quiet);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(end, 2000 + WindowMs + 1);
    EXPECT_EQ(guard_.lateReplies(), 2);
    EXPECT_EQ(guard_.openReplies(), 2);
    EXPECT_EQ(guard_.floorMs(), 0);
    EXPECT_EQ(guard_.replyTimeoutMs(ReplyTimeoutMs), ReplyTimeoutMs);
    // The first frame then goes with its own timing.
    EXPECT_FALSE(exchange(end, WordReply, end + 10));
}

TEST_F(GuardTest, ALineNoisyAtTheOpeningEndsTheWatchAtTheSettlesLimit)
{
    guard_.opened(ReplyTimeoutMs, at(0));
    std::vector<std::pair<int, QByteArray>> noise;
    for (int ms = 100; ms < 20000; ms += 100)
        noise.push_back({ms, QByteArray("\x7F")});
    bool quiet = true;
    // The late window and one reply timeout (--retries 0).
    EXPECT_EQ(settleThrough(0, noise, &quiet), WindowMs + ReplyTimeoutMs + 1);
    EXPECT_FALSE(quiet);
    EXPECT_EQ(guard_.openReplies(), 0);
}

} // namespace
