// When the line has left a frame unanswered for long enough that a person at
// a terminal should be told the host is waiting, rather than hung.
#ifndef BRENLOW_HOST_SILENCE_WATCH_H
#define BRENLOW_HOST_SILENCE_WATCH_H

#include "host/platform/steady_clock.h"
#include "host/run/session.h"

#include <QtCore/QString>

namespace host {

class SilenceWatch
{
public:
    static constexpr int NoticeMs = 1000;

    // The link's character counts as seen at now; true once, the first time
    // something sent has had no character back for NoticeMs.
    bool due(qint64 charsSent, qint64 charsReceived, Clock::time_point now);

private:
    qint64 sentAtLastReply_ = 0; // characters sent when a character last came
    qint64 received_ = 0;
    bool waiting_ = false;
    Clock::time_point waitingSince_;
    bool told_ = false;
};

// Tells line on stderr when the watch finds it due, if shown at all.
class SilenceNotice
{
public:
    SilenceNotice(bool shown, const QString &line) : shown_(shown), line_(line) {}

    // Looks at the session's link as it is now.
    void look(const Session &session);
    // Whether it may still have to tell: then it is looked at every LookMs.
    bool pending() const { return shown_ && !told_; }
    static constexpr int LookMs = SilenceWatch::NoticeMs / 4;

private:
    bool shown_;
    bool told_ = false;
    QString line_;
    SilenceWatch watch_;
};

} // namespace host

#endif
