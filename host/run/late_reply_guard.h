// The guard against late replies, on which the host's promise rests that no
// reply is taken for another frame's. The protocol carries no request
// identity and the controller answers every frame it received, resends
// included; so before the next frame goes out, wherever an answer may still
// come, the line must have been quiet for the settle time. The guard makes
// that decision from what the loop tells it (sendings, replies, bytes heard
// while settling, each with its time) and does no waiting itself.
//
// A reply timeout with nothing heard at all makes the controller silent:
// from then on every frame is a probe, whose reply counts only once the line
// stayed quiet for the late window after it (a controller that resumes
// answers every frame it held, in a burst), and every settle lasts until the
// line was quiet for the late window. Late replies of a controller that
// answers raise the reply timeout above their delay; a run of on-time
// replies brings it back down toward what they need.
#ifndef BRENLOW_HOST_LATE_REPLY_GUARD_H
#define BRENLOW_HOST_LATE_REPLY_GUARD_H

#include "host/cli/options.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QByteArray>

#include <vector>

namespace host {

// Whether bytes hold a whole reply of the controller's form: ACK or NAK where
// one byte is awaited (wanted 1), else STX, text, ETX and the two hex digits
// of the text's byte sum. Stray bytes on a noisy line seldom do.
bool holdsReply(const QByteArray &bytes, int wanted);

class LateReplyGuard
{
public:
    LateReplyGuard(const LineSettings &line, int retries, int reconnectS);

    // A sending of the frame in flight went out.
    void sent(Clock::time_point at);
    // What came back for it within the reply timeout; wanted is the length
    // the frame calls for (negative: any).
    void replied(const QByteArray &reply, int wanted, Clock::time_point at);
    // After the driver judged the reply; resend when it sends the same frame
    // again. True when the line must settle now: listen() until it says 0,
    // giving heard() what comes, then endSettle().
    bool mustSettle(bool resend, int replyTimeoutMs, int wireMs, Clock::time_point now);
    // The port was just opened: another program's last frame may still be
    // answered. A settle starts that lasts until the line was quiet for the
    // late window; whole replies heard in it count as late replies, of no
    // known delay.
    void opened(int replyTimeoutMs, Clock::time_point now);

    // How long to listen for more bytes before asking again; 0 once the line
    // has been quiet long enough or the settle reached its limit.
    int listenMs(Clock::time_point now) const;
    // Bytes that came while settling, all discarded. True when they complete
    // a late reply, which (after a frame of this run) raises the run's floor
    // to its delay.
    bool heard(const QByteArray &bytes, Clock::time_point at);
    // The settle is over: true when the line was quiet, false when it was
    // still noisy at the limit.
    bool endSettle(Clock::time_point now);
    // Milliseconds from the frame's latest sending to at.
    int sinceSentMs(Clock::time_point at) const;

    // The reply timeout to wait for the frame about to go: the configured
    // one (with its wire time), or longer while late replies raised it.
    int replyTimeoutMs(int configuredMs) const;
    // How long the line is watched for late replies, and how long it must be
    // quiet after a probe's reply: see lateWatchMs().
    int lateWindowMs(int replyTimeoutMs) const;
    // The last request was given up with no reply byte at all, and no reply
    // has been taken since.
    bool silent() const { return silent_; }
    // A probe's reply was followed by more replies within the late window:
    // all of it is discarded as held answers to earlier frames.
    void burstHeard() { ++heldBursts_; }
    // The raise of the reply timeout by late replies, 0 for none.
    int raisedMs() const { return raisedMs_; }
    // Bursts of held answers of a controller that resumed, discarded.
    int heldBursts() const { return heldBursts_; }
    // The settle under way watches for a late reply after a reply timeout:
    // it runs to its end even when the run stops.
    bool watchingLate() const { return settle_.leastMs > 0 && settle_.timedOut; }
    // The settle under way follows the port's opening.
    bool opening() const { return settle_.opening; }

    // Answers to what went out before are lost with the port.
    void portLost();

    // On-time replies in a row that bring the raise back down, to 5/4 of the
    // longest of them.
    static const int OnTimeRun = 20;

    // The longest delay after its frame of a late reply seen: every later
    // settle lasts at least as long.
    int floorMs() const { return floorMs_; }
    // Late replies seen while settling.
    int lateReplies() const { return lateReplies_; }
    // Those among them heard at an opening of the port.
    int openReplies() const { return openReplies_; }

private:
    void finishFrame();
    // A late reply of delayMs: the raise it calls for, at most the window.
    void raiseFor(int delayMs, int windowMs);
    void onTime(int delayMs);

    const LineSettings line_;
    const int retries_;
    const int reconnectS_;
    int floorMs_ = 0;
    int lateReplies_ = 0;
    int openReplies_ = 0;
    int heldBursts_ = 0;
    bool silent_ = false;
    bool probe_ = false; // the frame in flight went to a silent controller
    int raisedMs_ = 0;
    int onTimeCount_ = 0;   // on-time replies in a row
    int onTimeLongest_ = 0; // the longest delay among them

    // Sendings of the frame in flight that no whole reply has answered, the
    // earliest first.
    std::vector<Clock::time_point> unanswered_;
    int wanted_ = 0;
    bool bad_ = false;      // the last reply was missing, short or over-long
    bool timedOut_ = false; // it was missing or short: the reply timeout ran out
    bool empty_ = false;    // nothing at all came back
    int mayBeLateMs_ = 0;   // how late the reply taken may have been
    bool resend_ = false;

    // The settle under way.
    struct Settle
    {
        Clock::time_point start;
        Clock::time_point quietUntil;
        Clock::time_point limit;
        // How far late replies may push the limit: --reconnect-s beyond the
        // first quiet time.
        Clock::time_point ceiling;
        int replyTimeoutMs = 0;
        int leastMs = 0;
        int windowMs = 0;      // the late window
        bool timedOut = false; // it follows a reply timeout
        bool probe = false;    // it follows a probe
        bool opening = false;  // it follows the port's opening
        size_t unanswered = 0; // sendings no reply answered when it began
        int replies = 0;       // whole late replies heard in it
        int longestLateMs = 0; // their longest delay after the earliest sending
        QByteArray heard;      // since the last late reply found in it
    };
    Settle settle_;
};

} // namespace host

#endif
