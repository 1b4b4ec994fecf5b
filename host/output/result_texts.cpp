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
    return read.done && read.result == OnceResult::Done && !read.dropped;
}

namespace {

// A request purged after a failure, with the outcome of the part that went
// out when one did.
QString droppedText(int status)
{
    return status == StatusPending ? QString::fromLatin1("dropped")
                                   : statusText(status) + QLatin1String(", dropped");
}

} // namespace

QString writeStatusText(const WriteState &write)
{
    return write.dropped ? droppedText(write.status) : statusText(write.status);
}

QString onceResultText(const OnceReadState &read)
{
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
    const double elapsed = s.link.elapsedSeconds;
    f.exchangesPerSecond = elapsed > 0 ? double(f.exchanges) / elapsed : 0;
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

QString locationName(const Location &location)
{
    return QLatin1String(location.area->name) + QLatin1Char(':') + location.address;
}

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
    if (isFailureStatus(status))
        return status;
    return unread ? StatusPending : status;
}

bool staleValues(const ScreenVarState &var, const Snapshot &s)
{
    return !neverRead(var) && (linkGone(s) || isStale(var));
}

QString linkText(const Snapshot &s)
{
    switch (s.portState) {
    case PortState::Gone:
        return QString::fromLatin1("no link");
    case PortState::Noisy:
        return QString::fromLatin1("line noisy");
    default:
        return QString::fromLatin1("open");
    }
}

bool linkGone(const Snapshot &s)
{
    return s.portState == PortState::Gone;
}

QString varMeaning(const ScreenVarState &var, const Snapshot &s)
{
    if (linkGone(s))
        return QString::fromLatin1("no link");
    const int status = varStatus(var);
    return status == StatusPending ? QString::fromLatin1("never read") : statusMeaning(status);
}

double varAge(const ScreenVarState &var, Clock::time_point now)
{
    if (var.lastGood.empty() || neverRead(var))
        return -1;
    Clock::time_point oldest = var.lastGood.front();
    for (const Clock::time_point &t : var.lastGood)
        oldest = std::min(oldest, t);
    return std::chrono::duration<double>(now - oldest).count();
}

QString varTableStatus(const ScreenVarState &var, const Snapshot &s)
{
    const int status = varStatus(var);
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
    const QString use = f.utilisation > 1.0
        ? QString::fromLatin1("the link is not paced (more moved than %1 baud carries: a "
                              "pseudo-terminal without pacing)")
              .arg(options.line.baud)
        : QString::fromLatin1("link utilisation %1% at %2 baud %3")
              .arg(100 * f.utilisation, 0, 'f', 1)
              .arg(options.line.baud)
              .arg(framing(options.line));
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

QString summaryLine(const Snapshot &s)
{
    return QString::fromLatin1("%1, %2, %3")
        .arg(counted(s.counters.frames, "frame", "frames"))
        .arg(counted(s.counters.retries, "retry", "retries"))
        .arg(counted(s.counters.failures, "failure", "failures"));
}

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

} // namespace host
