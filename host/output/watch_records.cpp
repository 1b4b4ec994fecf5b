#include "host/output/watch_records.h"

#include "host/output/json_report.h"
#include "host/output/json_writer.h"
#include "host/output/result_texts.h"

#include <QtCore/QFile>
#include <QtCore/QStringList>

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

// The write given last, and how it went so far; empty cells before any.
QStringList lastWriteCells(const Snapshot &s)
{
    if (s.writes.empty())
        return QStringList() << QString() << QString();
    const WriteState &last = s.writes.back();
    return QStringList() << csvCell(writeItem(last.asked))
                         << csvCell(isSettled(last) ? writeStatusText(last)
                                                    : QString::fromLatin1("pending"));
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

RecordWriter::RecordWriter(RecordFormat format, const std::vector<VarSpec> &vars, bool withRequests)
    : format_(format), vars_(vars), withRequests_(withRequests)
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
    if (withRequests_)
        columns << QString::fromLatin1("last write") << QString::fromLatin1("last write status");
    return (columns.join(QLatin1String(",")) + QLatin1Char('\n')).toUtf8();
}

QByteArray RecordWriter::record(const Snapshot &s, const QString &time,
                                const WallAnchor &wall) const
{
    const std::vector<size_t> writes = newlySettledWrites(s);
    const std::vector<size_t> reads = newlySettledReads(s);
    const std::vector<bool> refreshed = takeReads(s, wall);
    switch (format_) {
    case RecordFormat::Ndjson:
        return ndjson(s, time, writes, reads);
    case RecordFormat::Csv:
        return csvRow(s, time);
    default:
        return plainLines(s, time, refreshed, writes, reads);
    }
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

std::vector<size_t> RecordWriter::newlySettledWrites(const Snapshot &s) const
{
    std::vector<size_t> settled;
    if (!withRequests_)
        return settled;
    writesTold_.resize(s.writes.size(), false);
    for (size_t i = 0; i < s.writes.size(); ++i) {
        if (!writesTold_[i] && isSettled(s.writes[i])) {
            writesTold_[i] = true;
            settled.push_back(i);
        }
    }
    return settled;
}

std::vector<size_t> RecordWriter::newlySettledReads(const Snapshot &s) const
{
    std::vector<size_t> settled;
    if (!withRequests_)
        return settled;
    readsTold_.resize(s.onceReads.size(), false);
    for (size_t i = 0; i < s.onceReads.size(); ++i) {
        if (!readsTold_[i] && s.onceReads[i].done) {
            readsTold_[i] = true;
            settled.push_back(i);
        }
    }
    return settled;
}

QByteArray RecordWriter::ndjson(const Snapshot &s, const QString &time,
                                const std::vector<size_t> &writes,
                                const std::vector<size_t> &reads) const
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
    // What settled since the record before, as the report gives it.
    QStringList settledWrites;
    for (size_t i : writes)
        settledWrites << writeJson(s.writes[i]);
    QStringList settledReads;
    for (size_t i : reads)
        settledReads << onceReadJson(s.onceReads[i]);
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
    if (withRequests_)
        cells << lastWriteCells(s);
    return (cells.join(QLatin1String(",")) + QLatin1Char('\n')).toUtf8();
}

QByteArray RecordWriter::plainLines(const Snapshot &s, const QString &time,
                                    const std::vector<bool> &refreshed,
                                    const std::vector<size_t> &writes,
                                    const std::vector<size_t> &reads) const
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
    for (size_t i : writes)
        out += time + QLatin1Char(' ') + writeOutcome(s.writes[i]) + QLatin1Char('\n');
    for (size_t i : reads)
        out += time + QLatin1Char(' ') + onceReadOutcome(s.onceReads[i]) + QLatin1Char('\n');
    return out.toUtf8();
}

RecordLog::~RecordLog()
{
    if (file_)
        fclose(file_);
}

QString RecordLog::open(const QString &path, const RecordWriter &writer)
{
    path_ = path;
    file_ = fopen(QFile::encodeName(path).constData(), "a");
    if (!file_)
        return QString::fromLatin1("--log: cannot open %1: %2")
            .arg(path, QString::fromLocal8Bit(strerror(errno)));
    // The header once, at the start of a new file; rows go on under the same
    // columns only.
    if (fseek(file_, 0, SEEK_END) != 0)
        return QString::fromLatin1("--log: cannot write %1").arg(path);
    if (ftell(file_) == 0)
        return append(writer.header()) ? QString()
                                       : QString::fromLatin1("--log: cannot write %1").arg(path);
    const QByteArray header = writer.header();
    if (!header.isEmpty() && firstLine(path) != header)
        return QString::fromLatin1("--log: %1 holds other columns than these variables; give "
                                   "another file")
            .arg(path);
    return QString();
}

bool RecordLog::append(const QByteArray &record)
{
    if (record.isEmpty())
        return true;
    const bool written =
        fwrite(record.constData(), 1, size_t(record.size()), file_) == size_t(record.size());
    return fflush(file_) == 0 && written;
}

} // namespace host
