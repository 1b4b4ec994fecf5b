// The records --watch writes off a terminal and --log appends: one per
// interval holding every screen variable, as NDJSON, CSV or plain lines;
// and the rows --log-events appends, one per write and one-shot read.
#ifndef BRENLOW_HOST_WATCH_RECORDS_H
#define BRENLOW_HOST_WATCH_RECORDS_H

#include "host/cli/options.h"
#include "host/platform/wall_clock.h"
#include "host/run/session.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdio>
#include <vector>

namespace host {

// A write or one-shot read settled, by its place in the snapshot's lists.
struct SettledEvent
{
    bool write = false;
    size_t index = 0;
};

// When it settled.
Clock::time_point settledAt(const Snapshot &s, const SettledEvent &e);

// Each write and one-shot read of a run once, as it settles.
class SettledEvents
{
public:
    // Those settled since the last call, in the order they settled.
    std::vector<SettledEvent> take(const Snapshot &s);
    // Whether take would give any.
    bool any(const Snapshot &s) const;

private:
    // Which of them were taken; every one before the first index was.
    std::vector<bool> writesTaken_;
    std::vector<bool> readsTaken_;
    size_t writesFrom_ = 0;
    size_t readsFrom_ = 0;
};

class RecordWriter
{
public:
    // stats: the options of a run with --stats, whose records carry the
    // link's figures; else null.
    RecordWriter(RecordFormat format, const std::vector<VarSpec> &vars,
                 const Options *stats = nullptr);

    // CSV: "time", one column per value, each named AREA:ADDRESS, after
    // each variable's values its status and readAt; a name given twice
    // gets "#2", "#3" appended; else empty.
    QByteArray header() const;
    // One record of the snapshot taken at `time` (ISO-8601), wall turning
    // the times of the reads into UTC; NDJSON and plain lines add every
    // write and one-shot read settled since the record before, with its
    // time, and with stats the link's figures. Plain lines give the age of
    // values the record before showed already.
    QByteArray record(const Snapshot &s, const QString &time, const WallAnchor &wall) const;
    // A write or one-shot read settled that no record of this format told
    // yet (CSV rows tell none).
    bool untold(const Snapshot &s) const;

private:
    QByteArray ndjson(const Snapshot &s, const QString &time,
                      const std::vector<SettledEvent> &events, const WallAnchor &wall) const;
    QByteArray csvRow(const Snapshot &s, const QString &time) const;
    QByteArray plainLines(const Snapshot &s, const QString &time,
                          const std::vector<bool> &refreshed,
                          const std::vector<SettledEvent> &events) const;
    // Takes each variable's read into reads_; per variable, whether it was
    // read again since the last call (the first call: all).
    std::vector<bool> takeReads(const Snapshot &s, const WallAnchor &wall) const;

    RecordFormat format_;
    std::vector<VarSpec> vars_;
    const Options *stats_;
    mutable SettledEvents events_;
    // Each variable's read as the last record shows it, its time as UTC.
    struct ShownRead
    {
        Clock::time_point at;
        QString utc;
    };
    mutable std::vector<ShownRead> reads_;
};

// --log-events: one CSV row per write and one-shot read, once settled.
class EventWriter
{
public:
    // "time,item,values,status,text".
    static QByteArray header();
    // The rows of those settled since the last call, each at its UTC time.
    QByteArray rows(const Snapshot &s, const WallAnchor &wall);

private:
    SettledEvents events_;
};

// A log file the records or events are appended to; a new file gets the
// header.
class RecordLog
{
public:
    RecordLog() = default;
    ~RecordLog();

    // Empty on success, else why the file cannot be written, for the
    // option that names it; a file that does not start with the header is
    // refused.
    QString open(const QString &path, const QByteArray &header, const char *option);
    bool isOpen() const { return file_ != nullptr; }
    // Empty when the record was written, else why not; a record cut short
    // is taken back, so the file ends with a whole line.
    QString append(const QByteArray &record);
    QString path() const { return path_; }

private:
    RecordLog(const RecordLog &) = delete;
    RecordLog &operator=(const RecordLog &) = delete;

    FILE *file_ = nullptr;
    QString path_;
};

} // namespace host

#endif
