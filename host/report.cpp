/*
 * Turns a session snapshot into what the user sees: a text table, a JSON object, failure lines and
 * hints. Small helpers reduce a variable, write or one-shot read to a status, an age or a value
 * list, and both reports build on them, so table and JSON agree on what counts as read. The
 * functions only read the snapshot and options and keep no state, so they can be called in any
 * order. Link figures are worked out in one place and added only when options.stats is set.
 */
#include "host/report.h"

#include <algorithm>

namespace host {

namespace {

// Joins in order with no trailing separator: 3 and 7 with a comma give 3,7. An empty list gives
// empty text, which jsonReport() wraps as [].
QString valueList(const std::vector<uint32_t> &values, const char *separator)
{
    QStringList items;
    for (uint32_t v : values)
        items << QString::number(v);
    return items.join(QLatin1String(separator));
}

// A variable's status: a failure of any of its units, else nothing yet if a
// unit was never read, else the acceptance.
int varStatus(const ScreenVarState &var)
{
    int status = 0;
    bool unread = false;
    for (int s : var.lastStatus) {
        // Zeros are only noted, not compared, so an unread unit cannot hide another's failure.
        if (s == 0)
            unread = true;
        else
            status = worseStatus(status, s);
    }
    if (isFailureStatus(status))
        return status;
    return unread ? 0 : status;
}

// Seconds since the oldest unit was last read well, or -1 if one never was.
double varAge(const ScreenVarState &var, Clock::time_point now)
{
    if (var.lastGood.empty() || neverRead(var))
        return -1;
    // The oldest unit sets the age: units read 0.2 s and 1.5 s before now give 1.5.
    Clock::time_point oldest = var.lastGood.front();
    for (const Clock::time_point &t : var.lastGood)
        oldest = std::min(oldest, t);
    return std::chrono::duration<double>(now - oldest).count();
}

// The image's values only once the controller gave them.
QString varValues(const ScreenVarState &var, const char *separator, const char *none)
{
    return neverRead(var) ? QLatin1String(none) : valueList(var.values, separator);
}

// Values count only for a finished read with result 1 that was not dropped; otherwise the table
// shows - and the JSON null.
bool onceValuesRead(const OnceReadState &read)
{
    return read.done && read.result == 1 && !read.dropped;
}

QString name(const Location &location)
{
    return QLatin1String(location.area->name) + QLatin1Char(':') + location.address;
}

// A dropped write keeps the status it had reached: 41 gives "41 no reply, dropped", while 0 gives
// just "dropped" instead of "pending".
QString writeStatusText(const WriteState &write)
{
    if (!write.dropped)
        return statusText(write.status);
    return write.status == 0 ? QString::fromLatin1("dropped")
                             : statusText(write.status) + QLatin1String(", dropped");
}

QString onceResultText(const OnceReadState &read)
{
    // Dropped is tested first, because a dropped read with result 0 would otherwise show as
    // pending.
    if (read.dropped)
        return read.status == 0 ? QString::fromLatin1("dropped")
                                : statusText(read.status) + QLatin1String(", dropped");
    if (read.result == 0)
        return QString::fromLatin1("pending");
    return read.result == 1 ? QString::fromLatin1("done") : statusText(read.status);
}

// Pads but does not cut: text longer than width pushes the rest of its row to the right, and the
// added space still keeps it apart from the next column.
QString column(const QString &text, int width)
{
    return text.leftJustified(width) + QLatin1Char(' ');
}

QString jsonString(const QString &text)
{
    QString out = QString::fromLatin1("\"");
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + QString(c);
        else if (c.unicode() < 0x20)
            out += QString::fromLatin1("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString jsonBool(bool value)
{
    return QLatin1String(value ? "true" : "false");
}

struct LinkFigures
{
    qint64 exchanges;
    qint64 characters;
    double exchangesPerSecond;
    // A fraction, not a percentage; tableReport() multiplies it by 100, so 0.5 prints as 50.0%,
    // while jsonReport() gives it as it is.
    double utilisation;
};

LinkFigures linkFigures(const Snapshot &s, const Options &options)
{
    LinkFigures f;
    f.exchanges = s.counters.frames;
    f.characters = s.link.charsSent + s.link.charsReceived;
    // With no time elapsed both rates are 0, which avoids a division by zero.
    const double elapsed = s.link.elapsedSeconds;
    f.exchangesPerSecond = elapsed > 0 ? double(f.exchanges) / elapsed : 0;
    // Bits moved over bits the line could carry: 960 characters of 10 bits at 9600 baud take 1 s,
    // so over 2 s the result is 0.5.
    f.utilisation = elapsed > 0
        ? double(f.characters) * options.line.bitsPerCharacter() / options.line.baud / elapsed
        : 0;
    return f;
}

QString framing(const LineSettings &line)
{
    return QString::fromLatin1("%1%2%3")
        .arg(line.dataBits)
        .arg(QLatin1Char(line.parity))
        .arg(line.stopBits);
}

} // namespace

QString statusText(int status)
{
    struct Kind
    {
        // The range starts one above base and holds 12 codes: 40 covers 41 to 52.
        int base;
        const char *text;
    };
    static const Kind kinds[] = {
        {10, "bad reply"},
        {40, "no reply"},
        {70, "bad length"},
        {110, "bad reply (forwarded)"},
        {140, "no reply (forwarded)"},
        {170, "bad length (forwarded)"},
    };
    if (status == 0)
        return QString::fromLatin1("pending");
    if (status == 1)
        return QString::fromLatin1("1 ok");
    if (status == 100)
        return QString::fromLatin1("100 ok (forwarded)");
    // The ranges do not overlap, so their order does not matter. 115 lies in 111 to 122 and gives
    // "115 bad reply (forwarded)"; 23 falls between two ranges and gives "23 unknown".
    for (const Kind &k : kinds) {
        if (status > k.base && status <= k.base + 12)
            return QString::fromLatin1("%1 %2").arg(status).arg(QLatin1String(k.text));
    }
    return QString::fromLatin1("%1 unknown").arg(status);
}

// Builds the table in the local 8-bit encoding. A section with no requests is left out with its
// heading, while the frame counters are printed regardless.
QByteArray tableReport(const Snapshot &s, const Options &options)
{
    QString out;
    if (!s.vars.empty()) {
        out += QString::fromLatin1("Screen variables (read cycles %1, cycleDone %2)\n")
                   .arg(s.fullCycles)
                   .arg(s.cycleDone);
        // These widths must match those of the rows below, or headings and values drift apart; the
        // same holds for the two tables that follow.
        out += QLatin1String("  ") + column(QLatin1String("AREA"), 5)
            + column(QLatin1String("ADDRESS"), 8) + column(QLatin1String("COUNT"), 6)
            + column(QLatin1String("AGE"), 9) + column(QLatin1String("STATUS"), 16)
            + QLatin1String("VALUES\n");
        for (const ScreenVarState &var : s.vars) {
            // Measured at the snapshot's own time, so ages do not grow while the report is built.
            const double age = varAge(var, s.at);
            // An age of -1 prints as -, and once the port is gone "no link" replaces the status.
            // The stale mark is kept for variables that have been read, as one never read has no
            // values to doubt.
            out += QLatin1String("  ") + column(QLatin1String(var.asked.location.area->name), 5)
                + column(var.asked.location.address, 8)
                + column(QString::number(var.asked.count), 6)
                + column(age < 0 ? QString::fromLatin1("-")
                                 : QString::number(age, 'f', 3) + QLatin1Char('s'),
                         9)
                + column(s.portState == QLatin1String("gone") ? QString::fromLatin1("no link")
                                                              : statusText(varStatus(var)),
                         16)
                + varValues(var, " ", "-")
                + QLatin1String(!neverRead(var) && isStale(var) ? " (stale)" : "")
                + QLatin1Char('\n');
        }
    }
    if (!s.writes.empty()) {
        out += QLatin1String("Writes\n  ") + column(QLatin1String("AREA"), 5)
            + column(QLatin1String("ADDRESS"), 8) + column(QLatin1String("STATUS"), 24)
            + QLatin1String("VALUES\n");
        for (const WriteState &write : s.writes) {
            out += QLatin1String("  ") + column(QLatin1String(write.asked.location.area->name), 5)
                + column(write.asked.location.address, 8) + column(writeStatusText(write), 24)
                + valueList(write.asked.values, " ") + QLatin1Char('\n');
        }
    }
    if (!s.onceReads.empty()) {
        out += QLatin1String("One-shot reads\n  ") + column(QLatin1String("AREA"), 5)
            + column(QLatin1String("ADDRESS"), 8) + column(QLatin1String("COUNT"), 6)
            + column(QLatin1String("RESULT"), 24) + QLatin1String("VALUES\n");
        for (const OnceReadState &read : s.onceReads) {
            out += QLatin1String("  ") + column(QLatin1String(read.asked.location.area->name), 5)
                + column(read.asked.location.address, 8)
                + column(QString::number(read.asked.count), 6) + column(onceResultText(read), 24)
                + (onceValuesRead(read) ? valueList(read.values, " ") : QString::fromLatin1("-"))
                + QLatin1Char('\n');
        }
    }
    out += QString::fromLatin1("frames %1, retries %2, failures %3\n")
               .arg(s.counters.frames)
               .arg(s.counters.retries)
               .arg(s.counters.failures);
    if (options.stats) {
        const LinkFigures f = linkFigures(s, options);
        out += QString::fromLatin1("stats: %1 exchanges in %2 s (%3 per second), %4 characters "
                                   "moved (%5 sent, %6 received), link utilisation %7% at %8 "
                                   "baud %9\n")
                   .arg(f.exchanges)
                   .arg(s.link.elapsedSeconds, 0, 'f', 3)
                   .arg(f.exchangesPerSecond, 0, 'f', 1)
                   .arg(f.characters)
                   .arg(s.link.charsSent)
                   .arg(s.link.charsReceived)
                   .arg(100 * f.utilisation, 0, 'f', 1)
                   .arg(options.line.baud)
                   .arg(framing(options.line));
    }
    return out.toLocal8Bit();
}

// Builds one JSON object on one line. Status codes stay numbers, with 0 for pending, and areas and
// addresses go through jsonString().
QByteArray jsonReport(const Snapshot &s, const Options &options)
{
    QStringList vars;
    for (const ScreenVarState &var : s.vars) {
        const QString values = neverRead(var)
            ? QString::fromLatin1("null")
            : QLatin1Char('[') + valueList(var.values, ",") + QLatin1Char(']');
        // The texts go to one arg() call, which fills its place markers in a single pass; with
        // chained calls a %2 inside an address would be taken for a marker.
        vars << QString::fromLatin1("{\"area\":%1,\"address\":%2,\"count\":%3,\"values\":%4,"
                                    "\"status\":%5,\"stale\":%6}")
                    .arg(jsonString(QLatin1String(var.asked.location.area->name)),
                         jsonString(var.asked.location.address), QString::number(var.asked.count),
                         values, QString::number(varStatus(var)),
                         jsonBool(!neverRead(var) && isStale(var)));
    }
    QStringList writes;
    for (const WriteState &write : s.writes) {
        writes << QString::fromLatin1("{\"area\":%1,\"address\":%2,\"values\":[%3],"
                                      "\"status\":%4,\"dropped\":%5}")
                      .arg(jsonString(QLatin1String(write.asked.location.area->name)),
                           jsonString(write.asked.location.address),
                           valueList(write.asked.values, ","), QString::number(write.status),
                           jsonBool(write.dropped));
    }
    QStringList reads;
    for (const OnceReadState &read : s.onceReads) {
        const QString values = onceValuesRead(read)
            ? QLatin1Char('[') + valueList(read.values, ",") + QLatin1Char(']')
            : QString::fromLatin1("null");
        reads << QString::fromLatin1("{\"area\":%1,\"address\":%2,\"count\":%3,\"values\":%4,"
                                     "\"result\":%5,\"status\":%6,\"dropped\":%7}")
                     .arg(jsonString(QLatin1String(read.asked.location.area->name)),
                          jsonString(read.asked.location.address),
                          QString::number(read.asked.count), values, QString::number(read.result),
                          QString::number(read.status), jsonBool(read.dropped));
    }
    // The object stays open here, so that stats can be added before the brace at the end closes
    // it.
    QString out = QString::fromLatin1("{\"vars\":[%1],\"writes\":[%2],\"onceReads\":[%3],"
                                      "\"frames\":%4,\"retries\":%5,\"failures\":%6,"
                                      "\"cycles\":%7")
                      .arg(vars.join(QLatin1String(",")), writes.join(QLatin1String(",")),
                           reads.join(QLatin1String(",")), QString::number(s.counters.frames),
                           QString::number(s.counters.retries),
                           QString::number(s.counters.failures), QString::number(s.fullCycles));
    if (options.stats) {
        const LinkFigures f = linkFigures(s, options);
        // Chained calls do here, as the arguments are all numbers. arg() writes these doubles with
        // a point whatever the locale, as JSON needs.
        out += QString::fromLatin1(",\"stats\":{\"elapsedSeconds\":%1,\"exchanges\":%2,"
                                   "\"exchangesPerSecond\":%3,\"charsSent\":%4,"
                                   "\"charsReceived\":%5,\"charsMoved\":%6,"
                                   "\"bitsPerChar\":%7,\"baud\":%8,\"utilisation\":%9}")
                   .arg(s.link.elapsedSeconds, 0, 'f', 6)
                   .arg(f.exchanges)
                   .arg(f.exchangesPerSecond, 0, 'f', 3)
                   .arg(s.link.charsSent)
                   .arg(s.link.charsReceived)
                   .arg(f.characters)
                   .arg(options.line.bitsPerCharacter())
                   .arg(options.line.baud)
                   .arg(f.utilisation, 0, 'f', 6);
    }
    out += QLatin1String("}\n");
    return out.toUtf8();
}

QStringList failureLines(const Snapshot &s)
{
    QStringList lines;
    for (const ScreenVarState &var : s.vars) {
        // A variable is listed for any counted failure, even when later reads went well, so the
        // status ending the line may be an ok.
        if (var.failures > 0)
            lines << QString::fromLatin1("variable %1:%2 had %3 failed read(s), last status %4")
                         .arg(name(var.asked.location))
                         .arg(var.asked.count)
                         .arg(var.failures)
                         .arg(statusText(varStatus(var)));
    }
    for (const WriteState &write : s.writes) {
        if (write.dropped || isFailureStatus(write.status))
            lines << QString::fromLatin1("write %1: %2")
                         .arg(name(write.asked.location), writeStatusText(write));
    }
    for (const OnceReadState &read : s.onceReads) {
        // Result 2 is a failed read, explained by its status. Dropped reads are listed too,
        // whatever their result.
        if (read.dropped || read.result == 2)
            lines << QString::fromLatin1("one-shot read %1:%2: %3")
                         .arg(name(read.asked.location))
                         .arg(read.asked.count)
                         .arg(read.dropped ? onceResultText(read) : statusText(read.status));
    }
    // These belong to no request in the lists above, so they get a line of their own.
    if (s.counters.unexpected > 0)
        lines << QString::fromLatin1("%1 completion(s) or callback(s) matched no queued request")
                     .arg(s.counters.unexpected);
    return lines;
}

bool anyFailure(const Snapshot &s)
{
    return s.counters.failures > 0;
}

// Returns the first refusal found, writes before one-shot reads; later ones are not reported.
QString refusal(const Snapshot &s)
{
    for (const WriteState &write : s.writes) {
        if (!write.refused.isEmpty())
            return write.refused;
    }
    for (const OnceReadState &read : s.onceReads) {
        if (!read.refused.isEmpty())
            return read.refused;
    }
    return QString();
}

QString lateReplyHint(const Snapshot &s, const Options &options)
{
    if (s.discardedChars == 0)
        return QString();
    // The markers are numbered by argument, not by place in the text: %1, the count, comes last,
    // and one arg() call fills both uses of %2. A latest delay of 250 ms with a timeout of 200
    // reads "--timeout-ms is 200, raise it above 250".
    return QString::fromLatin1("hint: answers came after their reply timeout, the latest %2 ms "
                               "after its frame; --timeout-ms is %3, raise it above %2 (%1 late "
                               "character(s) discarded)")
        .arg(s.discardedChars)
        .arg(s.latestLateMs)
        .arg(options.line.timeoutMs);
}

} // namespace host
