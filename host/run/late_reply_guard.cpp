#include "host/run/late_reply_guard.h"

#include "host/run/line_timing.h"
#include "host/trace/protocol_text.h"

#include <algorithm>

namespace host {

namespace {

int millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A frame STX text ETX with the byte sum of text and ETX in two hex digits,
// starting at from.
bool framedAt(const QByteArray &bytes, int from)
{
    int sum = 0;
    for (int i = from + 1; i + 2 < bytes.size(); ++i) {
        sum += quint8(bytes.at(i));
        if (bytes.at(i) == Stx)
            return false;
        if (bytes.at(i) != Etx)
            continue;
        const int high = hexValue(bytes.at(i + 1));
        const int low = hexValue(bytes.at(i + 2));
        return high >= 0 && low >= 0 && high * 16 + low == (sum & 0xFF);
    }
    return false;
}

} // namespace

bool holdsReply(const QByteArray &bytes, int wanted)
{
    if (wanted == 1)
        return bytes.contains(Ack) || bytes.contains(Nak);
    for (int i = bytes.indexOf(Stx); i >= 0; i = bytes.indexOf(Stx, i + 1)) {
        if (framedAt(bytes, i))
            return true;
    }
    return false;
}

LateReplyGuard::LateReplyGuard(const LineSettings &line, int retries, int reconnectS)
    : line_(line), retries_(retries), reconnectS_(reconnectS)
{}

void LateReplyGuard::sent(Clock::time_point at)
{
    // A frame sent to a silent controller is a probe, resends and all.
    if (unanswered_.empty())
        probe_ = silent_;
    unanswered_.push_back(at);
}

void LateReplyGuard::replied(const QByteArray &reply, int wanted, Clock::time_point at)
{
    wanted_ = wanted;
    empty_ = reply.isEmpty();
    timedOut_ = empty_ || (wanted >= 0 && reply.size() < wanted);
    bad_ = timedOut_ || (wanted >= 0 && reply.size() != wanted);
    mayBeLateMs_ = 0;
    if (!empty_)
        silent_ = false;
    if (bad_ || unanswered_.empty())
        return;
    // A whole reply answers one sending. With more of them unanswered it may
    // answer the earliest, that late, and the answer to a later one is still
    // to come.
    if (unanswered_.size() > 1)
        mayBeLateMs_ = millisecondsBetween(unanswered_.front(), at);
    else
        onTime(millisecondsBetween(unanswered_.front(), at));
    unanswered_.erase(unanswered_.begin());
}

bool LateReplyGuard::mustSettle(bool resend, int replyTimeoutMs, int wireMs, Clock::time_point now)
{
    resend_ = resend;
    // Given up with nothing heard: the controller is silent.
    if (empty_ && !resend)
        silent_ = true;
    // A resend of the same frame may take an answer to it; the next frame
    // may not, so after a reply timeout the line is watched for a late one.
    const int windowMs = lateWindowMs(replyTimeoutMs);
    int leastMs = 0;
    if (bad_)
        leastMs = timedOut_ && !resend ? windowMs : 0;
    else if (!resend && !unanswered_.empty())
        leastMs = mayBeLateMs_ + wireMs;
    else {
        finishFrame();
        return false;
    }
    const int quiet = quietMs(line_, replyTimeoutMs, floorMs_);
    settle_ = Settle();
    settle_.start = now;
    settle_.replyTimeoutMs = replyTimeoutMs;
    settle_.leastMs = leastMs;
    settle_.windowMs = windowMs;
    settle_.timedOut = timedOut_;
    settle_.probe = probe_;
    settle_.unanswered = unanswered_.size();
    settle_.quietUntil = now + std::chrono::milliseconds(std::max(quiet, leastMs));
    settle_.ceiling = settle_.quietUntil + std::chrono::seconds(reconnectS_);
    settle_.limit = now
        + std::chrono::milliseconds(
                        settleLimitMs(replyTimeoutMs, quiet, leastMs, retries_, reconnectS_));
    return true;
}

void LateReplyGuard::opened(int replyTimeoutMs, Clock::time_point now)
{
    wanted_ = -1;
    resend_ = false;
    settle_ = Settle();
    settle_.start = now;
    settle_.replyTimeoutMs = replyTimeoutMs;
    settle_.windowMs = lateWindowMs(replyTimeoutMs);
    settle_.leastMs = settle_.windowMs;
    settle_.opening = true;
    settle_.quietUntil = now + std::chrono::milliseconds(settle_.windowMs);
    settle_.ceiling = settle_.quietUntil + std::chrono::seconds(reconnectS_);
    // A line noisy from the start is told as one after a frame is.
    settle_.limit = now
        + std::chrono::milliseconds(settleLimitMs(replyTimeoutMs, settle_.windowMs,
                                                  settle_.windowMs, retries_, reconnectS_));
}

int LateReplyGuard::listenMs(Clock::time_point now) const
{
    const Clock::time_point end = std::min(settle_.quietUntil, settle_.limit);
    if (now >= end)
        return 0;
    // Rounded up, so that the wait ends at or after the point.
    return millisecondsBetween(now, end) + 1;
}

bool LateReplyGuard::heard(const QByteArray &bytes, Clock::time_point at)
{
    settle_.heard += bytes;
    // At an opening the frame answered is unknown: an ACK or NAK is a reply too.
    const bool late =
        holdsReply(settle_.heard, wanted_) || (settle_.opening && holdsReply(settle_.heard, 1));
    if (late) {
        ++settle_.replies;
        settle_.heard.clear();
    }
    if (late && settle_.probe) {
        // Answers a silent controller held: never a measure of its delay.
        if (settle_.replies == 1)
            ++heldBursts_;
    } else if (late && settle_.opening) {
        // An answer to a frame sent before the port was ours: no delay known.
        ++lateReplies_;
        ++openReplies_;
    } else if (late) {
        // A reply this late may come again: the run settles at least as long.
        // An answer still to come shows that the reply taken before it was
        // late as well.
        ++lateReplies_;
        floorMs_ = std::max({floorMs_, sinceSentMs(at), mayBeLateMs_});
        if (!unanswered_.empty())
            settle_.longestLateMs = std::max({settle_.longestLateMs, mayBeLateMs_,
                                              millisecondsBetween(unanswered_.front(), at)});
    }
    // Silent, the line must stay quiet for the late window; else once every
    // sending is answered the watch has found what it looked for.
    const bool watched = settle_.probe || settle_.opening;
    const int quiet = watched ? settle_.windowMs : quietMs(line_, settle_.replyTimeoutMs, floorMs_);
    const bool answered = !watched && settle_.replies >= int(settle_.unanswered);
    const int leastMs = answered ? 0 : settle_.leastMs;
    settle_.quietUntil = std::max(settle_.start + std::chrono::milliseconds(leastMs),
                                  at + std::chrono::milliseconds(quiet));
    // A late reply is a slow controller, not a noisy line: the settle may
    // last until the raised quiet time has passed.
    if (late)
        settle_.limit = std::min(settle_.ceiling, std::max(settle_.limit, settle_.quietUntil));
    return late && !settle_.probe;
}

bool LateReplyGuard::endSettle(Clock::time_point now)
{
    const bool quiet = now >= settle_.quietUntil;
    // More replies than sendings came: a burst of held answers, no delay.
    if (settle_.longestLateMs > 0 && settle_.replies <= int(settle_.unanswered))
        raiseFor(settle_.longestLateMs, settle_.windowMs);
    finishFrame();
    settle_ = Settle();
    return quiet;
}

int LateReplyGuard::replyTimeoutMs(int configuredMs) const
{
    return std::max(configuredMs, raisedMs_);
}

int LateReplyGuard::lateWindowMs(int replyTimeoutMs) const
{
    return lateWatchMs(line_, replyTimeoutMs, reconnectS_);
}

void LateReplyGuard::raiseFor(int delayMs, int windowMs)
{
    raisedMs_ = std::min(windowMs, std::max(raisedMs_, delayMs + delayMs / 4));
    onTimeCount_ = 0;
    onTimeLongest_ = 0;
}

void LateReplyGuard::onTime(int delayMs)
{
    if (raisedMs_ == 0)
        return;
    onTimeLongest_ = std::max(onTimeLongest_, delayMs);
    if (++onTimeCount_ < OnTimeRun)
        return;
    raisedMs_ = std::min(raisedMs_, onTimeLongest_ + onTimeLongest_ / 4);
    onTimeCount_ = 0;
    onTimeLongest_ = 0;
}

int LateReplyGuard::sinceSentMs(Clock::time_point at) const
{
    return unanswered_.empty() ? 0 : millisecondsBetween(unanswered_.back(), at);
}

void LateReplyGuard::portLost()
{
    unanswered_.clear();
}

void LateReplyGuard::finishFrame()
{
    if (!resend_)
        unanswered_.clear();
}

} // namespace host
