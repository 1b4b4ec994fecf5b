/*
 * Turns the link's running character counts into a single notice: a change in the received count
 * ends the wait, and a watch tells at most once.
 */
#include "host/run/silence_watch.h"

#include "host/output/messages.h"

namespace host {

bool SilenceWatch::due(qint64 charsSent, qint64 charsReceived, Clock::time_point now)
{
    if (charsReceived != received_) {
        received_ = charsReceived;
        sentAtLastReply_ = charsSent;
        waiting_ = false;
    }
    if (told_ || charsSent == sentAtLastReply_)
        return false;
    // Time counts from the first look that sees the unanswered characters, not from their sending.
    if (!waiting_) {
        waiting_ = true;
        waitingSince_ = now;
    }
    told_ = now - waitingSince_ >= std::chrono::milliseconds(NoticeMs);
    return told_;
}

void SilenceNotice::look(const Session &session)
{
    if (!shown_)
        return;
    const LinkStats link = session.linkStats();
    if (!watch_.due(link.charsSent, link.charsReceived, Clock::now()))
        return;
    logMessage(line_);
    told_ = true;
}

} // namespace host
