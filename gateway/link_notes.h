// The log's lines about the link, which may change often on a flaky line:
// one per change, at most one an interval. A change within the interval
// after a line is held and counted; once the interval is over, one line
// tells the link as it is then and how many changes it covers.
#ifndef BRENLOW_GATEWAY_LINK_NOTES_H
#define BRENLOW_GATEWAY_LINK_NOTES_H

#include "host/platform/steady_clock.h"

#include <QtCore/QString>

namespace gateway {

// The least time between two lines about the link.
const int LinkNoteIntervalS = 10;

class LinkNotes
{
public:
    // Down at the start, which no line tells: not yet read is no news.
    explicit LinkNotes(std::chrono::milliseconds interval);

    // The line due at now with the link up or not: "controller answering:
    // values live" or "controller not answering: values stale", for more
    // than one change followed by "(link changed N times in the last S s)";
    // empty while none is due.
    QString note(bool up, host::Clock::time_point now);
    // A change is held back: its line is due at dueAt().
    bool holding() const { return changes_ > 0; }
    host::Clock::time_point dueAt() const { return toldAt_ + interval_; }

private:
    const std::chrono::milliseconds interval_;
    bool up_ = false;
    int changes_ = 0;   // since the last line
    bool told_ = false; // a line was logged
    host::Clock::time_point toldAt_;
};

} // namespace gateway

#endif
