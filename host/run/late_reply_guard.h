// The guard against late replies, on which the host's promise rests that no
// reply is taken for another frame's. The protocol carries no request
// identity and the controller answers every frame it received, resends
// included; so before the next frame goes out, wherever an answer may still
// come, the line must have been quiet for the settle time. The guard makes
// that decision from what the loop tells it (sendings, replies, bytes heard
// while settling, each with its time) and does no waiting itself.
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

    // How long to listen for more bytes before asking again; 0 once the line
    // has been quiet long enough or the settle reached its limit.
    int listenMs(Clock::time_point now) const;
    // Bytes that came while settling, all discarded. True when they complete
    // a late reply, which raises the run's floor to its delay.
    bool heard(const QByteArray &bytes, Clock::time_point at);
    // The settle is over: true when the line was quiet, false when it was
    // still noisy at the limit.
    bool endSettle(Clock::time_point now);
    // Milliseconds from the frame's latest sending to at.
    int sinceSentMs(Clock::time_point at) const;

    // Answers to what went out before are lost with the port.
    void portLost();

    // The longest delay after its frame of a late reply seen: every later
    // settle lasts at least as long.
    int floorMs() const { return floorMs_; }
    // Late replies seen while settling.
    int lateReplies() const { return lateReplies_; }

private:
    void finishFrame();

    const LineSettings line_;
    const int retries_;
    const int reconnectS_;
    int floorMs_ = 0;
    int lateReplies_ = 0;

    // Sendings of the frame in flight that no whole reply has answered, the
    // earliest first.
    std::vector<Clock::time_point> unanswered_;
    int wanted_ = 0;
    bool bad_ = false;      // the last reply was missing, short or over-long
    bool timedOut_ = false; // it was missing or short: the reply timeout ran out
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
        QByteArray heard; // since the last late reply found in it
    };
    Settle settle_;
};

} // namespace host

#endif
