#include "host/output/watch_records.h"

#include "host/output/json_report.h"
#include "host/output/json_writer.h"
#include "host/output/result_texts.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

int valuesOf(const VarSpec &var)
{
    const AreaSpec &area = *var.location.area;
    return unitsOfCount(area, var.count) / unitsPerValue(area, var.format);
}

// Why the values are not simply the latest, or empty: the plain line's note
// and the CSV row's status cell.
QString staleNote(const ScreenVarState &var, const Snapshot &s)
{
    if (linkGone(s))
        return QString::fromLatin1("no link");
    if (neverRead(var))
        return QString::fromLatin1("never read");
    const QString write = writeNote(var);
    if (isStale(var))
        return QString::fromLatin1("stale, %1")
            .arg(write.isEmpty() ? statusText(varStatus(var)) : write);
    // Not read since the controller answered again.
    if (staleValues(var, s))
        return QString::fromLatin1("stale, %1").arg(linkText(s));
    return write;
}

// The CSV row's status cell: the note, "pending" for a write not read back
// yet, else what the last read gave.
QString csvStatus(const ScreenVarState &var, const Snapshot &s)
{
    const QString note = staleNote(var, s);
    if (note.isEmpty())
        return statusMeaning(varStatus(var));
    return note == writeNote(var) && isPending(var) ? QString::fromLatin1("pending") : note;
}

// The plain line's note: why the values are not the latest, and their age
// when the record before showed them already.
QString plainNote(const ScreenVarState &var, const Snapshot &s, bool refreshed)
{
    QStringList notes;
    const QString stale = staleNote(var, s);
    if (!stale.isEmpty())
        notes << stale;
    if (!refreshed)
        notes << QLatin1String("age ") + ageText(varAge(var, s.at));
    return notes.isEmpty()
        ? QString()
        : QLatin1String(" (") + notes.join(QLatin1String(", ")) + QLatin1Char(')');
}

// A CSV cell, quoted when it holds a separator, a quote or a line break.
QString csvCell(const QString &text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"'))
        && !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Each column name given before gets "#2", "#3"... appended: two
// unlabelled variables of the same units keep columns of their own.
QStringList uniqueColumns(const QStringList &columns)
{
    QStringList unique;
    QHash<QString, int> seen;
    for (const QString &column : columns) {
        const int times = ++seen[column];
        unique << (times == 1 ? column : column + QLatin1Char('#') + QString::number(times));
    }
    return unique;
}

// "write D:200/s16 [Set]": the item of an events row, its values apart.
QString writeEventItem(const WriteSpec &asked)
{
    const QString item = QLatin1String("write ") + locationName(asked.location)
        + formatSuffix(*asked.location.area, asked.format);
    return asked.name.isEmpty() ? item : item + QLatin1String(" [") + asked.name + QLatin1Char(']');
}

// An events row's cells after the time: item, values, status, text.
QStringList eventCells(const Snapshot &s, const SettledEvent &e)
{
    if (e.write) {
        const WriteState &write = s.writes[e.index];
        const AreaSpec &area = *write.asked.location.area;
        return QStringList()
            << writeEventItem(write.asked)
            << valueTexts(area, write.asked.format, write.asked.values).join(QLatin1String(" "))
            // Not sent: no status, the text says why.
            << (writeSent(write) ? QString::number(write.status) : QString())
            << writeMeaning(write);
    }
    const OnceReadState &read = s.onceReads[e.index];
    const VarSpec &asked = read.asked;
    return QStringList() << onceReadTitle(asked)
                         << (onceValuesRead(read)
                                 ? valueTexts(*asked.location.area, asked.format, read.values)
                                       .join(QLatin1String(" "))
                                 : QString())
                         << (read.status == StatusPending ? QString()
                                                          : QString::number(read.status))
                         << (read.dropped ? onceResultText(read) : statusMeaning(read.status));
}

// The file's first line with its newline, or empty.
QByteArray firstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readLine();
}

} // namespace

Clock::time_point settledAt(const Snapshot &s, const SettledEvent &e)
{
    return e.write ? s.writes[e.index].settledAt : s.onceReads[e.index].settledAt;
}

std::vector<SettledEvent> SettledEvents::take(const Snapshot &s)
{
    std::vector<SettledEvent> taken;
    writesTaken_.resize(s.writes.size(), false);
    for (size_t i = writesFrom_; i < s.writes.size(); ++i) {
        if (!writesTaken_[i] && isSettled(s.writes[i])) {
            writesTaken_[i] = true;
            taken.push_back(SettledEvent{true, i});
        }
    }
    while (writesFrom_ < writesTaken_.size() && writesTaken_[writesFrom_])
        ++writesFrom_;
    readsTaken_.resize(s.onceReads.size(), false);
    for (size_t i = readsFrom_; i < s.onceReads.size(); ++i) {
        if (!readsTaken_[i] && s.onceReads[i].done) {
            readsTaken_[i] = true;
            taken.push_back(SettledEvent{false, i});
        }
    }
    while (readsFrom_ < readsTaken_.size() && readsTaken_[readsFrom_])
        ++readsFrom_;
    std::stable_sort(taken.begin(), taken.end(),
                     [&s](const SettledEvent &a, const SettledEvent &b) {
                         return settledAt(s, a) < settledAt(s, b);
                     });
    return taken;
}

bool SettledEvents::any(const Snapshot &s) const
{
    for (size_t i = writesFrom_; i < s.writes.size(); ++i) {
        if ((i >= writesTaken_.size() || !writesTaken_[i]) && isSettled(s.writes[i]))
            return true;
    }
    for (size_t i = readsFrom_; i < s.onceReads.size(); ++i) {
        if ((i >= readsTaken_.size() || !readsTaken_[i]) && s.onceReads[i].done)
            return true;
    }
    return false;
}

RecordWriter::RecordWriter(RecordFormat format, const std::vector<VarSpec> &vars,
                           const Options *stats)
    : format_(format), vars_(vars), stats_(stats)
{}

QByteArray RecordWriter::header() const
{
    if (format_ != RecordFormat::Csv)
        return QByteArray();
    QStringList columns;
    columns << QString::fromLatin1("time");
    for (const VarSpec &var : vars_) {
        const AreaSpec &area = *var.location.area;
        const int step = unitsPerValue(area, var.format);
        for (int k = 0; k < valuesOf(var); ++k) {
            const QString unit = QLatin1String(area.name) + QLatin1Char(':')
                + addressText(area, var.location.index + k * step);
            // A label names the column with the unit it holds: "Tank level (D:100)".
            columns << (var.name.isEmpty()
                            ? unit
                            : csvCell(var.name + QLatin1String(" (") + unit + QLatin1Char(')')));
        }
        // After its values, what they are ("ok", "stale, 41 no reply", "no
        // link") and when they were read.
        const QString title = var.name.isEmpty() ? varLabel(var) : var.name;
        columns << csvCell(title + QLatin1String(" status"))
                << csvCell(title + QLatin1String(" readAt"));
    }
    return (uniqueColumns(columns).join(QLatin1String(",")) + QLatin1Char('\n')).toUtf8();
}

QByteArray RecordWriter::record(const Snapshot &s, const QString &time,
                                const WallAnchor &wall) const
{
    const std::vector<SettledEvent> events = events_.take(s);
    const std::vector<bool> refreshed = takeReads(s, wall);
    switch (format_) {
    case RecordFormat::Ndjson:
        return ndjson(s, time, events, wall);
    case RecordFormat::Csv:
        return csvRow(s, time);
    default:
        return plainLines(s, time, refreshed, events);
    }
}

bool RecordWriter::untold(const Snapshot &s) const
{
    return format_ != RecordFormat::Csv && events_.any(s);
}

std::vector<bool> RecordWriter::takeReads(const Snapshot &s, const WallAnchor &wall) const
{
    std::vector<bool> refreshed(s.vars.size(), true);
    const bool first = reads_.empty();
    reads_.resize(s.vars.size());
    for (size_t i = 0; i < s.vars.size(); ++i) {
        const ScreenVarState &var = s.vars[i];
        const Clock::time_point at = readAt(var);
        refreshed[i] = first || neverRead(var) || at > reads_[i].at;
        // A read keeps the time it was given: converted once, it reads the
        // same in every record.
        if (first || at != reads_[i].at)
            reads_[i] = ShownRead{at, readAtText(var, wall)};
    }
    return refreshed;
}

QByteArray RecordWriter::ndjson(const Snapshot &s, const QString &time,
                                const std::vector<SettledEvent> &events,
                                const WallAnchor &wall) const
{
    QStringList vars;
    for (size_t i = 0; i < s.vars.size(); ++i)
        vars << varJsonWithReadAt(s.vars[i], s, reads_[i].utc);
    JsonObject record;
    record.text("time", time)
        .raw("vars", jsonArray(vars))
        .text("link", linkText(s))
        .number("frames", s.counters.frames)
        .number("retries", s.counters.retries)
        .number("failures", s.counters.failures);
    if (stats_)
        record.raw("stats", statsJson(s, *stats_));
    // What settled since the record before, as the report gives it, with
    // when.
    QStringList settledWrites;
    QStringList settledReads;
    for (const SettledEvent &e : events) {
        const QString at = utcText(settledAt(s, e), wall);
        if (e.write)
            settledWrites << writeJson(s.writes[e.index], at);
        else
            settledReads << onceReadJson(s.onceReads[e.index], at);
    }
    if (!settledWrites.isEmpty())
        record.raw("writes", jsonArray(settledWrites));
    if (!settledReads.isEmpty())
        record.raw("onceReads", jsonArray(settledReads));
    return (record.toString() + QLatin1Char('\n')).toUtf8();
}

QByteArray RecordWriter::csvRow(const Snapshot &s, const QString &time) const
{
    QStringList cells;
    cells << time;
    for (size_t i = 0; i < s.vars.size(); ++i) {
        const ScreenVarState &var = s.vars[i];
        const VarSpec &asked = var.asked;
        if (neverRead(var)) {
            for (int k = 0; k < valuesOf(asked); ++k)
                cells << QString();
        } else {
            cells << valueTexts(*asked.location.area, asked.format, var.values);
        }
        cells << csvCell(csvStatus(var, s)) << reads_[i].utc;
    }
    return (cells.join(QLatin1String(",")) + QLatin1Char('\n')).toUtf8();
}

QByteArray RecordWriter::plainLines(const Snapshot &s, const QString &time,
                                    const std::vector<bool> &refreshed,
                                    const std::vector<SettledEvent> &events) const
{
    QString out;
    for (size_t i = 0; i < s.vars.size(); ++i) {
        const ScreenVarState &var = s.vars[i];
        const VarSpec &asked = var.asked;
        const QString values = neverRead(var)
            ? QString::fromLatin1("-")
            : valueTexts(*asked.location.area, asked.format, var.values).join(QLatin1String(" "));
        const QString label =
            asked.name.isEmpty() ? QString() : QLatin1String(" [") + asked.name + QLatin1Char(']');
        out += time + QLatin1Char(' ') + locationName(asked.location) + label + QLatin1Char(' ')
            + values + plainNote(var, s, refreshed[i]) + QLatin1Char('\n');
    }
    for (const SettledEvent &e : events)
        out += time + QLatin1Char(' ')
            + (e.write ? writeOutcome(s.writes[e.index]) : onceReadOutcome(s.onceReads[e.index]))
            + QLatin1Char('\n');
    if (stats_)
        out += time + QLatin1Char(' ') + statsLine(s, *stats_);
    return out.toUtf8();
}

QByteArray EventWriter::header()
{
    return QByteArray("time,item,values,status,text\n");
}

QByteArray EventWriter::rows(const Snapshot &s, const WallAnchor &wall)
{
    QString out;
    for (const SettledEvent &e : events_.take(s)) {
        QStringList cells;
        cells << utcText(settledAt(s, e), wall);
        for (const QString &cell : eventCells(s, e))
            cells << csvCell(cell);
        out += cells.join(QLatin1String(",")) + QLatin1Char('\n');
    }
    return out.toUtf8();
}

RecordLog::~RecordLog()
{
    if (file_)
        fclose(file_);
}

QString RecordLog::open(const QString &path, const QByteArray &header, const char *option)
{
    path_ = path;
    const auto failed = [&](const char *what, const QString &why) {
        return QString::fromLatin1("%1: %2 %3: %4")
            .arg(QLatin1String(option), QLatin1String(what), path, why);
    };
    file_ = fopen(QFile::encodeName(path).constData(), "a");
    if (!file_)
        return failed("cannot open", QString::fromLocal8Bit(strerror(errno)));
    // Unbuffered: a record the disk takes only in part is known at once and
    // taken back, never left to a later flush.
    setvbuf(file_, nullptr, _IONBF, 0);
    // The header once, at the start of a new file; rows go on under the same
    // columns only.
    if (fseek(file_, 0, SEEK_END) != 0)
        return failed("cannot write", QString::fromLocal8Bit(strerror(errno)));
    if (ftell(file_) == 0) {
        const QString why = append(header);
        return why.isEmpty() ? QString() : failed("cannot write", why);
    }
    if (!header.isEmpty() && firstLine(path) != header)
        return QString::fromLatin1("%1: %2 holds other columns than these; give another file")
            .arg(QLatin1String(option), path);
    return QString();
}

QString RecordLog::append(const QByteArray &record)
{
    if (record.isEmpty())
        return QString();
    const long before = ftell(file_);
    if (fwrite(record.constData(), 1, size_t(record.size()), file_) == size_t(record.size()))
        return QString();
    const QString why = QString::fromLocal8Bit(strerror(errno));
    // Back to the end of the last whole record.
    if (before >= 0)
        QFile::resize(path_, before);
    clearerr(file_);
    return why;
}

} // namespace host
