/*
 * Turns the state of a run into the words and figures that the outputs show; the functions read
 * that state by const reference and return new text or numbers. A variable's status is settled in
 * varStatus, which folds the statuses of its units into one, and its meaning, table status and
 * write note build on that. The texts of a write pass through writeText, which tells pending, not
 * sent and partly sent apart. Labels are put together from locationName and formatSuffix, so a
 * variable reads the same in titles and outcomes. valueRows and fitsOneRow share one layout
 * calculation and so agree on where a row breaks.
 */
#include "host/output/result_texts.h"

#include "host/output/messages.h"

#include <algorithm>

namespace host {

QString formatSuffix(const AreaSpec &area, ValueFormat format)
{
    return format == defaultFormat(area) ? QString() : QLatin1Char('/') + formatName(format);
}

bool onceValuesRead(const OnceReadState &read)
{
    // All three are needed: a dropped read may be settled and still lack part of its values.
    return read.done && read.result == OnceResult::Done && !read.dropped;
}

namespace {

QString withLabel(const QString &text, const QString &name)
{
    return name.isEmpty() ? text : text + QLatin1String(" [") + name + QLatin1Char(']');
}

// A request purged after a failure, with the outcome of the part that went
// out when one did.
QString droppedText(int status)
{
    // StatusPending here means that no part of the request got an outcome; otherwise that outcome
    // is kept in front, as in "41 no reply, dropped".
    return status == StatusPending ? QString::fromLatin1("dropped")
                                   : statusText(status) + QLatin1String(", dropped");
}

} // namespace

QString writeItem(const WriteSpec &asked)
{
    const AreaSpec &area = *asked.location.area;
    // Several values are joined by commas without spaces, so the item stays one word up to its
    // label.
    return withLabel(locationName(asked.location) + formatSuffix(area, asked.format)
                         + QLatin1Char('=')
                         + valueTexts(area, asked.format, asked.values).join(QLatin1String(",")),
                     asked.name);
}

QString writeTitle(const WriteSpec &asked)
{
    return QLatin1String("write ") + writeItem(asked);
}

QString onceReadTitle(const VarSpec &asked)
{
    return withLabel(QLatin1String("read-once ") + varLabel(asked), asked.name);
}

QString writeOutcome(const WriteState &write)
{
    return writeTitle(write.asked) + QLatin1String(": ")
        + (isSettled(write) ? writeStatusText(write) : QString::fromLatin1("pending"));
}

QString onceReadOutcome(const OnceReadState &read)
{
    const VarSpec &asked = read.asked;
    QString text = onceReadTitle(asked) + QLatin1String(": ") + onceResultText(read);
    // Values follow only a read that came back whole; after a failure or a drop the text ends with
    // the result.
    if (onceValuesRead(read))
        text += QLatin1Char(' ')
            + valueTexts(*asked.location.area, asked.format, read.values).join(QLatin1String(" "));
    return text;
}

namespace {

// Why the write, or the rest of it, did not go out; empty when all did.
QString unsentWhy(const WriteState &write)
{
    // A refusal carries its own reason, so it goes before the general text for a drop.
    if (!write.refused.isEmpty())
        return write.refused;
    return write.dropped ? QString::fromLatin1("dropped after a failure") : QString();
}

// One request with a status other than StatusPending is enough to count the write as sent. A write
// without requests counts as not sent.
bool nothingSent(const WriteState &write)
{
    for (const RequestSlot &slot : write.requests) {
        if (slot.status != StatusPending)
            return false;
    }
    return true;
}

// The span is half-open, [first, last), while the text names the last unit itself: 200 and 264
// give "D:200-D:263", and 200 and 201 give just "D:200".
QString unitSpan(const AreaSpec &area, qint64 first, qint64 last)
{
    const QString from =
        QLatin1String(area.name) + QLatin1Char(':') + addressText(area, int(first));
    return last - first <= 1 ? from
                             : from + QLatin1Char('-') + QLatin1String(area.name) + QLatin1Char(':')
            + addressText(area, int(last - 1));
}

// "D:200-D:263 of D:200-D:299": the units of the acknowledged requests, of
// all the write sets.
QString writtenUnits(const WriteState &write)
{
    // Neighbouring acknowledged requests are merged into one span, first to last. With requests of
    // 64 units at 200 and 36 at 264, of which only the first is acknowledged, the result is
    // "D:200-D:263 of D:200-D:299". Merging relies on the requests standing in address order.
    const AreaSpec &area = *write.asked.location.area;
    QStringList spans;
    qint64 first = -1;
    qint64 last = -1;
    for (const RequestSlot &slot : write.requests) {
        // A request in a bit area covers one unit. Elsewhere its count is in words and must be
        // divided down to units, because start and the printed addresses are in units.
        const qint64 units = area.bitArea ? 1 : slot.count / area.wordsPerUnit;
        if (!isAcceptedStatus(slot.status))
            continue;
        // A request that was not acknowledged is skipped without closing the span; the gap shows
        // here, when the next acknowledged one does not start where the span ended.
        if (first >= 0 && slot.start != last) {
            spans << unitSpan(area, first, last);
            first = -1;
        }
        if (first < 0)
            first = slot.start;
        last = slot.start + units;
    }
    // The loop stores a span only when a later one begins, so the last one is still open here.
    if (first >= 0)
        spans << unitSpan(area, first, last);
    const qint64 index = write.asked.location.index;
    return (spans.isEmpty() ? QString::fromLatin1("nothing") : spans.join(QLatin1String(", ")))
        + QLatin1String(" of ") + unitSpan(area, index, index + qint64(write.asked.values.size()));
}

// The outcome given, with what did not go out and, for a write of several
// requests not all acknowledged, what was written.
QString writeText(const WriteState &write, const QString &outcome)
{
    // Must come first: in an unsettled write, requests that still have no status would otherwise
    // read as not sent.
    if (!isSettled(write))
        return QString::fromLatin1("pending");
    const QString why = unsentWhy(write);
    QString text = outcome;
    // With nothing sent there is no status worth showing, so the reason replaces the outcome given
    // instead of following it.
    if (nothingSent(write))
        return QLatin1String("not sent: ") + why;
    if (!why.isEmpty())
        text += QLatin1String(", the rest not sent: ") + why;
    // A single request needs no list of units, as its outcome already speaks for the whole write.
    if (write.requests.size() > 1 && !isWritten(write))
        text += QLatin1String("; written: ") + writtenUnits(write);
    return text;
}

} // namespace

QString writeStatusText(const WriteState &write)
{
    return writeText(write, statusText(write.status));
}

QString writeMeaning(const WriteState &write)
{
    return writeText(write, statusMeaning(write.status));
}

bool writeSent(const WriteState &write)
{
    return !nothingSent(write);
}

QString onceResultText(const OnceReadState &read)
{
    // Tested before the result, so that a read purged halfway says "dropped" whatever its result
    // holds.
    if (read.dropped)
        return droppedText(read.status);
    if (read.result == OnceResult::Pending)
        return QString::fromLatin1("pending");
    return read.result == OnceResult::Done ? QString::fromLatin1("done") : statusText(read.status);
}

LinkFigures linkFigures(const Snapshot &s, const Options &options)
{
    LinkFigures f;
    f.exchanges = s.counters.frames;
    f.characters = s.link.charsSent + s.link.charsReceived;
    // Rates stay 0 until some time has passed, which avoids a division by zero.
    const double elapsed = s.link.elapsedSeconds;
    f.exchangesPerSecond = elapsed > 0 ? double(f.exchanges) / elapsed : 0;
    f.cyclesPerSecond = elapsed > 0 ? double(s.fullCycles) / elapsed : 0;
    // The share of the line's bit rate in use, with both directions added together. 960 characters
    // of 10 bits at 9600 baud take 1 second, so over 2 seconds the figure is 0.5. The cast comes
    // first to keep the whole calculation in floating point.
    f.utilisation = elapsed > 0
        ? double(f.characters) * options.line.bitsPerCharacter() / options.line.baud / elapsed
        : 0;
    return f;
}

QString framing(const LineSettings &line)
{
    // Parity goes in as a character, so it prints as its letter and not as a number.
    return QString::fromLatin1("%1%2%3")
        .arg(line.dataBits)
        .arg(QLatin1Char(line.parity))
        .arg(line.stopBits);
}

QString locationName(const Location &location)
{
    return QLatin1String(location.area->name) + QLatin1Char(':') + location.address;
}

int varStatus(const ScreenVarState &var)
{
    int status = StatusPending;
    bool unread = false;
    // StatusPending is kept out of the fold and only remembered, so that an unread unit cannot
    // hide a failure in another. One failed and one unread unit give the failure; one good and one
    // unread give StatusPending. Without units the result is StatusPending too.
    for (int s : var.lastStatus) {
        if (s == StatusPending)
            unread = true;
        else
            status = worseStatus(status, s);
    }
    if (isFailureStatus(status))
        return status;
    return unread ? StatusPending : status;
}

bool staleValues(const ScreenVarState &var, const Snapshot &s)
{
    // One unit last read before answeredAt is enough to mark the whole variable, since its values
    // would then mix older and newer reads.
    const bool readBeforeAnswer =
        std::any_of(var.lastGood.begin(), var.lastGood.end(),
                    [&s](Clock::time_point t) { return t < s.answeredAt; });
    // With no value read, only a failed read makes it stale.
    if (neverRead(var))
        return isStale(var);
    return linkGone(s) || isStale(var) || s.notAnswering || readBeforeAnswer;
}

QString linkText(const Snapshot &s)
{
    // States not named here, Open among them, read as "open".
    switch (linkStateOf(s)) {
    case LinkState::Gone:
        return QString::fromLatin1("no link");
    case LinkState::NotAnswering:
        return QString::fromLatin1("not answering");
    case LinkState::Noisy:
        return QString::fromLatin1("line noisy");
    case LinkState::Late:
        return QString::fromLatin1("replies arriving late");
    default:
        return QString::fromLatin1("open");
    }
}

bool linkUp(const Snapshot &s)
{
    const LinkState state = linkStateOf(s);
    return state == LinkState::Open || state == LinkState::Late;
}

bool linkGone(const Snapshot &s)
{
    // Looks at the port alone: a silent controller on a port that is still there is not a link
    // that is gone.
    return s.portState == PortState::Gone;
}

QString varMeaning(const ScreenVarState &var, const Snapshot &s)
{
    // The port is tested first, so a good status from before it went does not show as current.
    if (linkGone(s))
        return QString::fromLatin1("no link");
    const int status = varStatus(var);
    return status == StatusPending ? QString::fromLatin1("never read") : statusMeaning(status);
}

Clock::time_point readAt(const ScreenVarState &var)
{
    // An empty list must be caught here, because min_element would return end(), which may not be
    // dereferenced.
    return var.lastGood.empty() ? Clock::time_point()
                                : *std::min_element(var.lastGood.begin(), var.lastGood.end());
}

QString readAtText(const ScreenVarState &var, const WallAnchor &wall)
{
    // Tested first so that the epoch, which stands for no read, is not turned into a date.
    return neverRead(var) ? QString() : utcText(readAt(var), wall);
}

double varAge(const ScreenVarState &var, Clock::time_point now)
{
    // The negative result is a marker, not a time, and ageText prints it as "-". Otherwise the
    // oldest unit counts: units read 2 and 0.5 seconds ago give 2.
    if (var.lastGood.empty() || neverRead(var))
        return -1;
    return std::chrono::duration<double>(now - readAt(var)).count();
}

QString varTableStatus(const ScreenVarState &var, const Snapshot &s)
{
    const int status = varStatus(var);
    // These two cases have no status code to show. Past them the write's note, if there is one,
    // takes the place of the read status.
    if (linkGone(s) || status == StatusPending)
        return varMeaning(var, s);
    const QString write = writeNote(var);
    return write.isEmpty() ? statusText(status) : write;
}

QString writeNote(const ScreenVarState &var)
{
    // A failed read outranks the note, so the status column shows the failure itself.
    if (isFailureStatus(varStatus(var)))
        return QString();
    // Tested before pending, so a failed write is not reported as still under way.
    if (writeUnconfirmed(var))
        return QString::fromLatin1("write failed");
    return isPending(var) ? QString::fromLatin1("write pending") : QString();
}

QString ageText(double age)
{
    return age < 0 ? QString::fromLatin1("-") : QString::number(age, 'f', 3) + QLatin1Char('s');
}

QString statsLine(const Snapshot &s, const Options &options)
{
    const LinkFigures f = linkFigures(s, options);
    // More than the full bit rate cannot pass over a paced line, so above 1.0 the percentage gives
    // way to an explanation. Exactly 1.0 still prints as 100.0%.
    const QString use = f.utilisation > 1.0
        ? QString::fromLatin1("the link is not paced (more moved than %1 baud carries: a "
                              "pseudo-terminal without pacing)")
              .arg(options.line.baud)
        : QString::fromLatin1("link utilisation %1% at %2 baud %3")
              .arg(100 * f.utilisation, 0, 'f', 1)
              .arg(options.line.baud)
              .arg(framing(options.line));
    // Each arg() fills the lowest marker left, so the order of the calls must follow the numbers.
    // The text with its own percent sign goes in last, when no later call scans it.
    return QString::fromLatin1("stats: %1 in %2 s (%3 per second), %4 (%5 per second), %6 "
                               "moved (%7 sent, %8 received), %9\n")
        .arg(counted(f.exchanges, "exchange", "exchanges"))
        .arg(s.link.elapsedSeconds, 0, 'f', 3)
        .arg(f.exchangesPerSecond, 0, 'f', 1)
        .arg(counted(s.fullCycles, "read cycle", "read cycles"))
        .arg(f.cyclesPerSecond, 0, 'f', 1)
        .arg(counted(f.characters, "character", "characters"))
        .arg(s.link.charsSent)
        .arg(s.link.charsReceived)
        .arg(use);
}

QString summaryLine(const Snapshot &s)
{
    return QString::fromLatin1("%1, %2, %3")
        .arg(counted(s.counters.frames, "frame", "frames"))
        .arg(counted(s.counters.retries, "retry", "retries"))
        .arg(counted(s.counters.failures, "failure", "failures"));
}

QString varLabel(const VarSpec &asked)
{
    // The count is printed even when it is 1.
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
    // The second bound lets callers pass a full row's range although the last row of the variable
    // may be shorter.
    for (size_t u = first; u < last && u < var.lastStatus.size(); ++u) {
        if (isFailureStatus(var.lastStatus[u]))
            return true;
    }
    return false;
}

// The address column of a row of values.
const int RowLead = 10;

// Values a row holds in `columns`, each `width` wide: 16 bits or 8 values,
// fewer on a narrow terminal.
int valuesPerRow(const AreaSpec &area, const QStringList &texts, int columns, int *width)
{
    *width = 1;
    // Every column is as wide as the longest value, at least 1, so the rows line up.
    for (const QString &t : texts)
        *width = std::max(*width, int(t.size()));
    int perRow = area.bitArea ? 16 : 8;
    // Each value takes its width and a space. Eight values of width 5 need 10 + 8 * 6 = 58
    // columns; on 40 columns the row is halved to 4, which needs 34. It stops at one value even if
    // that is too wide.
    while (perRow > 1 && RowLead + perRow * (*width + 1) > columns)
        perRow /= 2;
    return perRow;
}

QStringList shownValues(const ScreenVarState &var)
{
    return valueTexts(*var.asked.location.area, var.asked.format, var.values);
}

} // namespace

QStringList valueRows(const ScreenVarState &var, int columns)
{
    const VarSpec &asked = var.asked;
    const AreaSpec &area = *asked.location.area;
    // k below counts values, while addresses and statuses go by unit, so each step between them is
    // multiplied by this.
    const int step = unitsPerValue(area, asked.format);
    const QStringList texts = shownValues(var);
    int width = 1;
    const int perRow = valuesPerRow(area, texts, columns, &width);
    QStringList rows;
    for (int k = 0; k < texts.size(); k += perRow) {
        // With a start of 100, 8 values a row and a step of 2, the second row has k = 8 and begins
        // at 116.
        const int first = asked.location.index + k * step;
        // Four spaces and the padded address together fill RowLead, the width valuesPerRow reckons
        // with.
        QString row = QLatin1String("    ") + addressText(area, first).leftJustified(RowLead - 4);
        for (int v = k; v < std::min(int(texts.size()), k + perRow); ++v)
            row += texts.at(v).rightJustified(width) + QLatin1Char(' ');
        // Statuses are indexed from the variable's first unit, not by address, so the start index
        // is left out here.
        const size_t firstUnit = size_t(k * step);
        if (staleUnits(var, firstUnit, firstUnit + size_t(perRow * step)))
            row += QLatin1String(" stale");
        // trimmed() removes the space after the last value but takes the indent with it, so the
        // indent is put back.
        rows << row.trimmed().prepend(QLatin1String("    "));
    }
    return rows;
}

bool fitsOneRow(const ScreenVarState &var, int columns)
{
    const QStringList texts = shownValues(var);
    int width = 1;
    // Must use the same columns as valueRows to give a matching answer. A variable without values
    // also passes, though valueRows gives no row for it.
    return texts.size() <= valuesPerRow(*var.asked.location.area, texts, columns, &width);
}

} // namespace host
