/*
 * Renders the snapshot of a run as a table for people, as JSON for programs and as a live view cut
 * to the terminal's size, and words the hints and failure lines that go with it. Data flows one
 * way: the functions read the snapshot and options and return text, keeping nothing between calls.
 * All three forms take a variable's state from varStatus and linkGone, so a change there shows in
 * each of them. Requests are expected to carry a valid area pointer, which is dereferenced
 * throughout.
 */
#include "host/output/report.h"

#include <algorithm>

namespace host {

namespace {

// The image's values only once the controller gave them.
QString varValues(const ScreenVarState &var)
{
    if (neverRead(var))
        return QString::fromLatin1("-");
    const VarSpec &asked = var.asked;
    return valueTexts(*asked.location.area, asked.format, var.values).join(QLatin1String(" "));
}

// valueJson delivers items that are JSON already, so commas and brackets are all that is added; no
// items give "[]".
QString jsonValues(const VarSpec &asked, const std::vector<uint32_t> &units)
{
    return QLatin1Char('[')
        + valueJson(*asked.location.area, asked.format, units).join(QLatin1String(","))
        + QLatin1Char(']');
}

// The area's default format is left unsaid, so a "/" in a label marks a format that differs from
// it.
QString formatSuffix(const AreaSpec &area, ValueFormat format)
{
    return format == defaultFormat(area) ? QString() : QLatin1Char('/') + formatName(format);
}

// All three conditions are needed before the values may be shown: the read has finished, finished
// well and was not dropped. Otherwise the table prints "-" and the JSON null.
bool onceValuesRead(const OnceReadState &read)
{
    return read.done && read.result == OnceResult::Done && !read.dropped;
}

QString writeStatusText(const WriteState &write)
{
    if (!write.dropped)
        return statusText(write.status);
    // A write dropped while still pending has no outcome to show, so the word stands alone. One
    // that already had a status keeps it in front, as in "<status>, dropped".
    return write.status == StatusPending ? QString::fromLatin1("dropped")
                                         : statusText(write.status) + QLatin1String(", dropped");
}

QString onceResultText(const OnceReadState &read)
{
    // Dropped is tested first, so a dropped read is not shown as merely pending or done.
    if (read.dropped)
        return read.status == StatusPending ? QString::fromLatin1("dropped")
                                            : statusText(read.status) + QLatin1String(", dropped");
    if (read.result == OnceResult::Pending)
        return QString::fromLatin1("pending");
    // A failed read is shown by the text of its status, which tells more than the bare result
    // would.
    return read.result == OnceResult::Done ? QString::fromLatin1("done") : statusText(read.status);
}

// leftJustified pads but does not cut: "ab" at width 5 gives 6 characters with the closing space,
// while a longer text pushes the rest of its row to the right. The added space keeps neighbours
// apart even then.
QString column(const QString &text, int width)
{
    return text.leftJustified(width) + QLatin1Char(' ');
}

QString jsonBool(bool value)
{
    return QLatin1String(value ? "true" : "false");
}

struct LinkFigures
{
    qint64 exchanges;
    // Both directions together, sent and received.
    qint64 characters;
    double exchangesPerSecond;
    // A fraction and not a percentage: 1.0 is a line busy for the whole run, and higher figures
    // are possible.
    double utilisation;
};

LinkFigures linkFigures(const Snapshot &s, const Options &options)
{
    LinkFigures f;
    f.exchanges = s.counters.frames;
    f.characters = s.link.charsSent + s.link.charsReceived;
    const double elapsed = s.link.elapsedSeconds;
    f.exchangesPerSecond = elapsed > 0 ? double(f.exchanges) / elapsed : 0;
    // Time the characters need on the line, divided by the time that passed. With 10 bits per
    // character, 960 characters at 9600 baud need 1 s; over a run of 2 s that is 0.5. Converting
    // to double first keeps the whole sum in floating point. A run with no elapsed time gives 0
    // instead of dividing by zero.
    f.utilisation = elapsed > 0
        ? double(f.characters) * options.line.bitsPerCharacter() / options.line.baud / elapsed
        : 0;
    return f;
}

// 7 data bits, parity 'E' and 1 stop bit give "7E1"; parity has to hold the printable letter
// itself.
QString framing(const LineSettings &line)
{
    return QString::fromLatin1("%1%2%3")
        .arg(line.dataBits)
        .arg(QLatin1Char(line.parity))
        .arg(line.stopBits);
}

} // namespace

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

// An area named D and the address 100 give "D:100".
QString locationName(const Location &location)
{
    return QLatin1String(location.area->name) + QLatin1Char(':') + location.address;
}

QString counted(qint64 n, const char *singular, const char *plural)
{
    return QString::fromLatin1("%1 %2").arg(n).arg(QLatin1String(n == 1 ? singular : plural));
}

// Folds the last status of the variable's units into one. Pending units are kept out of
// worseStatus and only noted in unread. With no units at all the result is StatusPending.
int varStatus(const ScreenVarState &var)
{
    int status = StatusPending;
    bool unread = false;
    for (int s : var.lastStatus) {
        if (s == StatusPending)
            unread = true;
        else
            status = worseStatus(status, s);
    }
    // Failure is tested before unread, so a variable with one failed unit and one still unread
    // reports the failure. Without a failure, a single unread unit makes the whole variable
    // pending.
    if (isFailureStatus(status))
        return status;
    return unread ? StatusPending : status;
}

// Read by the status texts and by the stale flag in the JSON, so both change together when the
// port goes.
bool linkGone(const Snapshot &s)
{
    return s.portState == PortState::Gone;
}

QString varMeaning(const ScreenVarState &var, const Snapshot &s)
{
    // A lost link outranks whatever the units last reported, so it is tested before their status
    // is worked out.
    if (linkGone(s))
        return QString::fromLatin1("no link");
    const int status = varStatus(var);
    return status == StatusPending ? QString::fromLatin1("never read") : statusMeaning(status);
}

// A variable is as old as its oldest part: with units last read 2 s and 5 s ago the age is 5. A
// result of -1 means there is no age, and ageText turns it into "-".
double varAge(const ScreenVarState &var, Clock::time_point now)
{
    // The test for empty also protects front() below, which needs at least one entry.
    if (var.lastGood.empty() || neverRead(var))
        return -1;
    Clock::time_point oldest = var.lastGood.front();
    for (const Clock::time_point &t : var.lastGood)
        oldest = std::min(oldest, t);
    return std::chrono::duration<double>(now - oldest).count();
}

namespace {

QString varTableStatus(const ScreenVarState &var, const Snapshot &s)
{
    const int status = varStatus(var);
    // Without a link or a finished reading, the table uses the same words as the JSON. Other
    // states use statusText here, where varMeaning uses statusMeaning.
    if (linkGone(s) || status == StatusPending)
        return varMeaning(var, s);
    return statusText(status);
}

QString ageText(double age)
{
    return age < 0 ? QString::fromLatin1("-") : QString::number(age, 'f', 3) + QLatin1Char('s');
}

QString statsLine(const Snapshot &s, const Options &options)
{
    const LinkFigures f = linkFigures(s, options);
    // Up to 1.0 the share is printed as a percentage, so 0.5 reads "50.0%"; above that a sentence
    // takes its place.
    const QString use = f.utilisation > 1.0
        ? QString::fromLatin1("the link is not paced (more moved than %1 baud carries: a "
                              "pseudo-terminal without pacing)")
              .arg(options.line.baud)
        : QString::fromLatin1("link utilisation %1% at %2 baud %3")
              .arg(100 * f.utilisation, 0, 'f', 1)
              .arg(options.line.baud)
              .arg(framing(options.line));
    // The text ends with a line break, which tableReport relies on and liveTable trims off. The
    // use text holds a percent sign and goes in last, so no later arg() scans it.
    return QString::fromLatin1("stats: %1 in %2 s (%3 per second), %4 moved (%5 sent, %6 "
                               "received), %7\n")
        .arg(counted(f.exchanges, "exchange", "exchanges"))
        .arg(s.link.elapsedSeconds, 0, 'f', 3)
        .arg(f.exchangesPerSecond, 0, 'f', 1)
        .arg(counted(f.characters, "character", "characters"))
        .arg(s.link.charsSent)
        .arg(s.link.charsReceived)
        .arg(use);
}

} // namespace

// Returned without a line break, as the live view takes it for a list entry and tableReport adds
// its own.
QString summaryLine(const Snapshot &s)
{
    return QString::fromLatin1("%1, %2, %3")
        .arg(counted(s.counters.frames, "frame", "frames"))
        .arg(counted(s.counters.retries, "retry", "retries"))
        .arg(counted(s.counters.failures, "failure", "failures"));
}

// Area, address and count joined by colons, then the format if it is not the default: 4 units at
// D:100 read "D:100:4".
QString varLabel(const VarSpec &asked)
{
    return locationName(asked.location) + QLatin1Char(':') + QString::number(asked.count)
        + formatSuffix(*asked.location.area, asked.format);
}

QString varTitle(const VarSpec &asked)
{
    return asked.name.isEmpty()
        ? varLabel(asked)
        : asked.name + QLatin1String(" (") + varLabel(asked) + QLatin1Char(')');
}

namespace {

// Some unit among [first, last) of the variable failed its last read.
bool staleUnits(const ScreenVarState &var, size_t first, size_t last)
{
    // The last row may be short, so last can lie past the end of lastStatus; the second test stops
    // the loop there.
    for (size_t u = first; u < last && u < var.lastStatus.size(); ++u) {
        if (isFailureStatus(var.lastStatus[u]))
            return true;
    }
    return false;
}

// The variable's values in rows that fit `columns`: 16 bits or 8 values a
// row, fewer on a narrow terminal.
QStringList valueRows(const ScreenVarState &var, int columns)
{
    const VarSpec &asked = var.asked;
    const AreaSpec &area = *asked.location.area;
    // A value may span several units. Values are counted in texts and units in addresses and
    // lastStatus, so step converts from one to the other below.
    const int step = unitsPerValue(area, asked.format);
    const QStringList texts = valueTexts(area, asked.format, var.values);
    // The longest text sets one width for all values, so they line up from row to row.
    int width = 1;
    for (const QString &t : texts)
        width = std::max(width, int(t.size()));
    // Width of the row's start: four spaces, then the address padded to six.
    const int lead = 10;
    int perRow = area.bitArea ? 16 : 8;
    // Halved until the row fits. Eight values of width 5 need 10 + 8 * 6 = 58 columns; on 50
    // columns that drops to four, which need 34. One value a row is the floor, even if it is too
    // wide.
    while (perRow > 1 && lead + perRow * (width + 1) > columns)
        perRow /= 2;
    QStringList rows;
    for (int k = 0; k < texts.size(); k += perRow) {
        // With a start index of 100, two units per value and k = 4, the row begins at 108.
        const int first = asked.location.index + k * step;
        QString row = QLatin1String("    ") + addressText(area, first).leftJustified(lead - 4);
        for (int v = k; v < std::min(int(texts.size()), k + perRow); ++v)
            row += texts.at(v).rightJustified(width) + QLatin1Char(' ');
        // lastStatus counts units from the variable's start, so unlike the address above this
        // leaves out the location's index.
        const size_t firstUnit = size_t(k * step);
        if (staleUnits(var, firstUnit, firstUnit + size_t(perRow * step)))
            row += QLatin1String(" stale");
        // trimmed() removes the space after the last value but also the indent, which is therefore
        // put back.
        rows << row.trimmed().prepend(QLatin1String("    "));
    }
    return rows;
}

} // namespace

QStringList liveTable(const Snapshot &s, const Options &options, const QString &header, int columns,
                      int rows)
{
    // The body is built in full first, because the number of hidden lines has to be known for the
    // notice.
    QStringList body;
    for (const ScreenVarState &var : s.vars) {
        body << QString::fromLatin1("  %1  %2  age %3  %4")
                    .arg(varTitle(var.asked).leftJustified(16),
                         varTableStatus(var, s).leftJustified(16),
                         ageText(varAge(var, s.at)).leftJustified(8),
                         counted(var.failures, "failure", "failures"));
        if (neverRead(var))
            body << QString::fromLatin1("    -");
        else
            body << valueRows(var, columns);
    }
    QStringList tail;
    tail << summaryLine(s);
    // Entries of the list are lines of their own, so the line break that statsLine adds is
    // trimmed.
    if (options.stats)
        tail << statsLine(s, options).trimmed();
    // The last line of the terminal stays empty, so nothing scrolls.
    const int room = std::max(1, rows - 1 - 1 - int(tail.size()));
    // The notice takes one line of the room. With 10 rows and only the summary in the tail, room
    // is 7; a body of 12 keeps 6 lines and reports 6 hidden, and header, body and summary fill 9
    // rows. On a tiny terminal room is held at 1, which leaves just the notice.
    if (body.size() > room) {
        const int hidden = body.size() - (room - 1);
        body = body.mid(0, room - 1);
        body << QString::fromLatin1("  ... %1 not shown (a taller terminal shows them)")
                    .arg(counted(hidden, "line", "lines"));
    }
    return QStringList() << header << body << tail;
}

QByteArray tableReport(const Snapshot &s, const Options &options)
{
    QString out;
    // Each section is printed only when it has entries; the summary at the end always is.
    if (!s.vars.empty()) {
        out += QString::fromLatin1("Screen variables (%1)\n")
                   .arg(counted(s.fullCycles, "read cycle", "read cycles"));
        // Labels of a screen file lead the rows when there are any.
        int nameWidth = 0;
        for (const ScreenVarState &var : s.vars)
            nameWidth = std::max(nameWidth, int(var.asked.name.size()));
        // The column is at least as wide as its heading NAME, with one more space as a gap: a
        // longest name of 2 gives 5, one of 9 gives 10. Zero means that no variable has a name and
        // the column is left out of heading and rows alike.
        const int nameColumn = nameWidth > 0 ? std::max(nameWidth, 4) + 1 : 0;
        out += QLatin1String("  ")
            + (nameColumn > 0 ? column(QLatin1String("NAME"), nameColumn) : QString())
            + column(QLatin1String("AREA"), 5) + column(QLatin1String("ADDRESS"), 8)
            + column(QLatin1String("COUNT"), 8) + column(QLatin1String("AGE"), 9)
            + column(QLatin1String("STATUS"), 16) + column(QLatin1String("FAILS"), 5)
            + QLatin1String("VALUES\n");
        for (const ScreenVarState &var : s.vars) {
            const VarSpec &asked = var.asked;
            // The widths repeat those of the heading above and have to be changed together with
            // them. The stale mark needs a variable that was read, since "-" has nothing to be
            // stale.
            out += QLatin1String("  ")
                + (nameColumn > 0 ? column(asked.name, nameColumn) : QString())
                + column(QLatin1String(asked.location.area->name), 5)
                + column(asked.location.address, 8)
                + column(QString::number(asked.count)
                             + formatSuffix(*asked.location.area, asked.format),
                         8)
                + column(ageText(varAge(var, s.at)), 9) + column(varTableStatus(var, s), 16)
                + column(QString::number(var.failures), 5) + varValues(var)
                + QLatin1String(!neverRead(var) && isStale(var) ? " (stale)" : "")
                + QLatin1Char('\n');
        }
    }
    if (!s.writes.empty()) {
        out += QLatin1String("Writes\n  ") + column(QLatin1String("AREA"), 5)
            + column(QLatin1String("ADDRESS"), 10) + column(QLatin1String("STATUS"), 24)
            + QLatin1String("VALUES\n");
        for (const WriteState &write : s.writes) {
            const AreaSpec &area = *write.asked.location.area;
            // Writes have no count column, so the format suffix follows the address, which gets 10
            // characters here instead of 8.
            out += QLatin1String("  ") + column(QLatin1String(area.name), 5)
                + column(write.asked.location.address + formatSuffix(area, write.asked.format), 10)
                + column(writeStatusText(write), 24)
                + valueTexts(area, write.asked.format, write.asked.values).join(QLatin1String(" "))
                + QLatin1Char('\n');
        }
    }
    if (!s.onceReads.empty()) {
        out += QLatin1String("One-shot reads\n  ") + column(QLatin1String("AREA"), 5)
            + column(QLatin1String("ADDRESS"), 8) + column(QLatin1String("COUNT"), 8)
            + column(QLatin1String("RESULT"), 24) + QLatin1String("VALUES\n");
        for (const OnceReadState &read : s.onceReads) {
            const VarSpec &asked = read.asked;
            const AreaSpec &area = *asked.location.area;
            out += QLatin1String("  ") + column(QLatin1String(area.name), 5)
                + column(asked.location.address, 8)
                + column(QString::number(asked.count) + formatSuffix(area, asked.format), 8)
                + column(onceResultText(read), 24)
                + (onceValuesRead(read)
                       ? valueTexts(area, asked.format, read.values).join(QLatin1String(" "))
                       : QString::fromLatin1("-"))
                + QLatin1Char('\n');
        }
    }
    out += summaryLine(s) + QLatin1Char('\n');
    // No line break is added, because statsLine brings its own.
    if (options.stats)
        out += statsLine(s, options);
    // The table goes out in the local encoding, whereas the JSON functions below use UTF-8.
    return out.toLocal8Bit();
}

QString varJson(const ScreenVarState &var, const Snapshot &s)
{
    // A lost link makes values stale even if their last read went well. A variable never read is
    // not stale, as it has no values.
    return varJson(var, s, !neverRead(var) && (isStale(var) || linkGone(s)));
}

QString varJson(const ScreenVarState &var, const Snapshot &s, bool stale)
{
    const VarSpec &asked = var.asked;
    const QString name = asked.name.isEmpty()
        ? QString()
        : QLatin1String("\"name\":") + jsonString(asked.name) + QLatin1Char(',');
    // The name is joined on outside the pattern, and the other texts go into one arg() call that
    // fills all markers in a single pass. A "%1" inside an outside text is thus left as it is;
    // chained arg() calls would replace it.
    return QLatin1Char('{') + name
        + QString::fromLatin1("\"area\":%1,\"address\":%2,\"count\":%3,\"format\":%4,"
                              "\"values\":%5,\"status\":%6,\"statusText\":%7,\"stale\":%8,"
                              "\"failures\":%9}")
              .arg(jsonString(QLatin1String(asked.location.area->name)),
                   jsonString(asked.location.address), QString::number(asked.count),
                   jsonString(formatName(asked.format)),
                   neverRead(var) ? QString::fromLatin1("null") : jsonValues(asked, var.values),
                   QString::number(varStatus(var)), jsonString(varMeaning(var, s)), jsonBool(stale),
                   QString::number(var.failures));
}

QByteArray jsonReport(const Snapshot &s, const Options &options, const QString &error)
{
    QStringList vars;
    for (const ScreenVarState &var : s.vars)
        vars << varJson(var, s);
    QStringList writes;
    for (const WriteState &write : s.writes) {
        // jsonValues wants a VarSpec, so the fields it needs are copied from the write.
        VarSpec asked;
        asked.location = write.asked.location;
        asked.format = write.asked.format;
        // The text says "dropped" whatever the status was, while the number in "status" is still
        // the real one.
        writes << QString::fromLatin1("{\"area\":%1,\"address\":%2,\"format\":%3,\"values\":%4,"
                                      "\"status\":%5,\"statusText\":%6,\"dropped\":%7}")
                      .arg(jsonString(QLatin1String(asked.location.area->name)),
                           jsonString(asked.location.address), jsonString(formatName(asked.format)),
                           jsonValues(asked, write.asked.values), QString::number(write.status),
                           jsonString(write.dropped ? QString::fromLatin1("dropped")
                                                    : statusMeaning(write.status)),
                           jsonBool(write.dropped));
    }
    QStringList reads;
    for (const OnceReadState &read : s.onceReads) {
        const VarSpec &asked = read.asked;
        reads << QString::fromLatin1("{\"area\":%1,\"address\":%2,\"count\":%3,\"format\":%4,"
                                     "\"values\":%5,\"result\":%6,\"status\":%7,"
                                     "\"statusText\":%8,\"dropped\":%9}")
                     .arg(jsonString(QLatin1String(asked.location.area->name)),
                          jsonString(asked.location.address), QString::number(asked.count),
                          jsonString(formatName(asked.format)),
                          onceValuesRead(read) ? jsonValues(asked, read.values)
                                               : QString::fromLatin1("null"),
                          QString::number(int(read.result)), QString::number(read.status),
                          jsonString(read.dropped ? QString::fromLatin1("dropped")
                                                  : statusMeaning(read.status)),
                          jsonBool(read.dropped));
    }
    // The closing brace is held back so that "stats" and "error" can still be added. The finished
    // arrays carry outside texts, so here too the markers are filled in a single pass.
    QString out = QString::fromLatin1("{\"vars\":[%1],\"writes\":[%2],\"onceReads\":[%3],"
                                      "\"frames\":%4,\"retries\":%5,\"failures\":%6,"
                                      "\"cycles\":%7")
                      .arg(vars.join(QLatin1String(",")), writes.join(QLatin1String(",")),
                           reads.join(QLatin1String(",")), QString::number(s.counters.frames),
                           QString::number(s.counters.retries),
                           QString::number(s.counters.failures), QString::number(s.fullCycles));
    if (options.stats) {
        const LinkFigures f = linkFigures(s, options);
        // Chained arg() calls do no harm here, since the arguments are all numbers and cannot
        // contain a marker.
        out += QString::fromLatin1(",\"stats\":{\"elapsedSeconds\":%1,\"exchanges\":%2,"
                                   "\"exchangesPerSecond\":%3,\"charsSent\":%4,"
                                   "\"charsReceived\":%5,\"charsMoved\":%6,"
                                   "\"bitsPerChar\":%7,\"baud\":%8,\"utilisation\":%9,")
                   .arg(s.link.elapsedSeconds, 0, 'f', 6)
                   .arg(f.exchanges)
                   .arg(f.exchangesPerSecond, 0, 'f', 3)
                   .arg(s.link.charsSent)
                   .arg(s.link.charsReceived)
                   .arg(f.characters)
                   .arg(options.line.bitsPerCharacter())
                   .arg(options.line.baud)
                   .arg(f.utilisation, 0, 'f', 6)
            + QString::fromLatin1("\"paced\":%1}").arg(jsonBool(f.utilisation <= 1.0));
    }
    // Joined on after the formatting, so percent signs in the error stay as they are.
    if (!error.isEmpty())
        out += QLatin1String(",\"error\":") + jsonString(error);
    out += QLatin1String("}\n");
    return out.toUtf8();
}

QByteArray jsonError(const QString &error)
{
    // The same key and the same line end as in a full report, so a script can look for "error" in
    // both.
    return (QLatin1String("{\"error\":") + jsonString(error) + QLatin1String("}\n")).toUtf8();
}

QStringList failureLines(const Snapshot &s)
{
    QStringList lines;
    for (const ScreenVarState &var : s.vars) {
        // Judged by the count and not by the last status: a variable that failed earlier and then
        // recovered is still listed, with its present status.
        if (var.failures > 0)
            lines << QString::fromLatin1("variable %1 had %2, last status %3")
                         .arg(varTitle(var.asked))
                         .arg(counted(var.failures, "failed read", "failed reads"))
                         .arg(statusText(varStatus(var)));
    }
    for (const WriteState &write : s.writes) {
        if (write.dropped || isFailureStatus(write.status))
            lines << QString::fromLatin1("write %1: %2")
                         .arg(locationName(write.asked.location), writeStatusText(write));
    }
    for (const OnceReadState &read : s.onceReads) {
        // A dropped read goes through onceResultText, which adds the word "dropped" to any status
        // it had reached.
        if (read.dropped || read.result == OnceResult::Failed)
            lines << QString::fromLatin1("one-shot read %1:%2: %3")
                         .arg(locationName(read.asked.location))
                         .arg(read.asked.count)
                         .arg(read.dropped ? onceResultText(read) : statusText(read.status));
    }
    // These belong to no request, so they are reported as one count for the run.
    if (s.counters.unexpected > 0)
        lines << QString::fromLatin1("%1 matched no queued request")
                     .arg(counted(s.counters.unexpected, "completion or callback",
                                  "completions or callbacks"));
    return lines;
}

bool anyFailure(const Snapshot &s)
{
    // Uses the counter for the whole run and does not look at the requests one by one.
    return s.counters.failures > 0;
}

QString refusal(const Snapshot &s)
{
    // Writes are searched before one-shot reads, so a refused write is the one returned even if a
    // read was refused too. An empty result means that nothing was refused.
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
    // %2 stands twice in the text and one arg() fills both: a latest delay of 350 ms gives "the
    // latest 350 ms" and "raise it above 350".
    return QString::fromLatin1("hint: answers came after their reply timeout, the latest %2 ms "
                               "after its frame; --timeout-ms is %3, raise it above %2 (%1 "
                               "discarded)")
        .arg(counted(s.discardedChars, "late character", "late characters"))
        .arg(s.latestLateMs)
        .arg(options.line.timeoutMs);
}

QString nothingAnsweredHint(const Snapshot &s, const Options &options)
{
    // Silent when no frame was sent, when a request was accepted, or when late characters were
    // discarded. In that last case answers did arrive and lateReplyHint speaks instead, so the
    // user does not get both hints.
    if (s.counters.frames == 0 || s.counters.accepted > 0 || s.discardedChars > 0)
        return QString();
    return QString::fromLatin1("hint: no request succeeded; check --forward (frames now %1), "
                               "the baud rate and frame format (now %2 baud %3) and the "
                               "station (now %4)")
        .arg(QLatin1String(options.forward ? "forwarded" : "not forwarded"))
        .arg(options.line.baud)
        .arg(framing(options.line))
        .arg(options.station);
}

} // namespace host
