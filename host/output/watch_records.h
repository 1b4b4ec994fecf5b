// The records --watch writes off a terminal and --log appends: one per
// interval holding every screen variable, as NDJSON, CSV or plain lines.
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

class RecordWriter
{
public:
    // withRequests (--commands): the records tell the writes and one-shot
    // reads as well.
    RecordWriter(RecordFormat format, const std::vector<VarSpec> &vars, bool withRequests = false);

    // CSV: "time", one column per value, each named AREA:ADDRESS, after
    // each variable's values its status and readAt, and with requests the
    // last write and its status; else empty.
    QByteArray header() const;
    // One record of the snapshot taken at `time` (ISO-8601), wall turning
    // the times of the reads into UTC; with requests, NDJSON and plain lines
    // add the writes and one-shot reads settled since the record before.
    // Plain lines give the age of values the record before showed already.
    QByteArray record(const Snapshot &s, const QString &time, const WallAnchor &wall) const;

private:
    QByteArray ndjson(const Snapshot &s, const QString &time, const std::vector<size_t> &writes,
                      const std::vector<size_t> &reads) const;
    QByteArray csvRow(const Snapshot &s, const QString &time) const;
    QByteArray plainLines(const Snapshot &s, const QString &time,
                          const std::vector<bool> &refreshed, const std::vector<size_t> &writes,
                          const std::vector<size_t> &reads) const;
    // The writes and one-shot reads settled since the last call.
    std::vector<size_t> newlySettledWrites(const Snapshot &s) const;
    std::vector<size_t> newlySettledReads(const Snapshot &s) const;
    // Takes each variable's read into reads_; per variable, whether it was
    // read again since the last call (the first call: all).
    std::vector<bool> takeReads(const Snapshot &s, const WallAnchor &wall) const;

    RecordFormat format_;
    std::vector<VarSpec> vars_;
    bool withRequests_;
    // Which of them a record has told; what was written, not what is.
    mutable std::vector<bool> writesTold_;
    mutable std::vector<bool> readsTold_;
    // Each variable's read as the last record shows it, its time as UTC.
    struct ShownRead
    {
        Clock::time_point at;
        QString utc;
    };
    mutable std::vector<ShownRead> reads_;
};

// A log file the records are appended to; a new CSV log gets the header.
class RecordLog
{
public:
    RecordLog() = default;
    ~RecordLog();

    // Empty on success, else why the file cannot be written.
    QString open(const QString &path, const RecordWriter &writer);
    bool isOpen() const { return file_ != nullptr; }
    // False when the record could not be written.
    bool append(const QByteArray &record);
    QString path() const { return path_; }

private:
    RecordLog(const RecordLog &) = delete;
    RecordLog &operator=(const RecordLog &) = delete;

    FILE *file_ = nullptr;
    QString path_;
};

} // namespace host

#endif
