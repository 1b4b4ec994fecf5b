// Where a watch's output goes: the live table on a terminal, else records
// on stdout; and the records of the log.
#ifndef BRENLOW_HOST_WATCH_OUTPUT_H
#define BRENLOW_HOST_WATCH_OUTPUT_H

#include "host/cli/options.h"
#include "host/output/sparkline.h"
#include "host/output/watch_records.h"
#include "host/platform/wall_clock.h"
#include "host/run/session.h"

#include <QtCore/QString>

namespace host {

class WatchOutput
{
public:
    // events: the --log-events file, open or not.
    WatchOutput(const Options &options, const QString &port, RecordLog &log, RecordLog &events);

    // The CSV header off a terminal; false when stdout's reader went.
    bool begin();

    // One redraw or record, and the log's; empty on success, else what failed.
    // *closed when stdout's reader went.
    QString show(const Snapshot &s, bool *closed);

    // After the watch: one more record where writes or one-shot reads
    // settled after the last, and the --log-events rows of the rest; empty
    // on success, else what failed.
    QString finish(const Snapshot &s);

    // The --log-events rows of what settled since the last call; empty on
    // success, else what failed.
    QString settled(const Snapshot &s);
    bool logsEvents() const { return events_.isOpen(); }

    // A line of --commands refused: under the live table, else on stderr.
    void refused(const QString &line);

    bool live() const { return live_; }

private:
    QString header(const Snapshot &s, const QString &time) const;
    // Appends the log's record; empty, or why it could not.
    QString logRecord(const Snapshot &s, const QString &time, const WallAnchor &wall);

    const Options &options_;
    QString port_;
    bool live_;
    RecordWriter stdoutRecords_;
    RecordWriter logRecords_;
    RecordLog &log_;
    RecordLog &events_;
    EventWriter eventRows_;
    bool keepInputLine_; // the terminal's last line is where commands are typed
    QStringList notes_;
    Trends trends_; // of the live table
};

} // namespace host

#endif
