/*
 * Turns the link state passed in at each call into sparse log lines, keeping the count of changes
 * and the last line's time between calls.
 */
#include "gateway/link_notes.h"

namespace gateway {

LinkNotes::LinkNotes(std::chrono::milliseconds interval) : interval_(interval) {}

QString LinkNotes::note(bool up, host::Clock::time_point now)
{
    if (up != up_) {
        up_ = up;
        ++changes_;
    }
    if (changes_ == 0 || (told_ && now - toldAt_ < interval_))
        return QString();
    QString line = QString::fromLatin1(up_ ? "controller answering: values live"
                                           : "controller not answering: values stale");
    // The first change is told at once, so more than one implies an earlier line and toldAt_ is
    // set.
    if (changes_ > 1)
        line += QString::fromLatin1(" (link changed %1 times in the last %2 s)")
                    .arg(changes_)
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(now - toldAt_).count());
    changes_ = 0;
    told_ = true;
    toldAt_ = now;
    return line;
}

} // namespace gateway
