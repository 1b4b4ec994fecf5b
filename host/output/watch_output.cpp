#include "host/output/watch_output.h"

#include "host/output/live_table.h"
#include "host/output/messages.h"
#include "host/output/result_texts.h"
#include "host/platform/console.h"
#include "host/platform/wall_clock.h"

#include <algorithm>

namespace host {

WatchOutput::WatchOutput(const Options &options, const QString &port, RecordLog &log,
                         RecordLog &events)
    : options_(options),
      port_(port),
      live_(stdoutIsTerminal()),
      stdoutRecords_(pipeFormat(options), options.vars, options.stats ? &options : nullptr),
      logRecords_(options.logFormat, options.vars, options.stats ? &options : nullptr),
      log_(log),
      events_(events),
      keepInputLine_(live_ && options.commandsPath == QLatin1String("-") && stdinIsTerminal()),
      trends_(terminalShowsBlocks() ? TrendGlyphs::Blocks : TrendGlyphs::Ascii)
{}

bool WatchOutput::begin()
{
    return live_ || writeStdout(stdoutRecords_.header());
}

QString WatchOutput::show(const Snapshot &s, bool *closed)
{
    // The anchor first: a read is never said to be later than its record.
    const WallAnchor wall = wallAnchorNow();
    const QString time = wallClockNow();
    bool shown = true;
    if (live_) {
        trends_.note(s);
        shown = drawInPlace(liveTable(s, options_, header(s, time), terminalColumns(),
                                      terminalRows(), notes_, trends_),
                            keepInputLine_);
    } else {
        shown = writeStdout(stdoutRecords_.record(s, time, wall));
    }
    if (!shown)
        *closed = true;
    const QString failed = settled(s);
    if (!failed.isEmpty())
        return failed;
    return log_.isOpen() ? logRecord(s, time, wall) : QString();
}

QString WatchOutput::finish(const Snapshot &s)
{
    const WallAnchor wall = wallAnchorNow();
    const QString time = wallClockNow();
    if (!live_ && !stdoutClosed() && stdoutRecords_.untold(s))
        writeStdout(stdoutRecords_.record(s, time, wall));
    const QString failed =
        log_.isOpen() && logRecords_.untold(s) ? logRecord(s, time, wall) : QString();
    return failed.isEmpty() ? settled(s) : failed;
}

QString WatchOutput::logRecord(const Snapshot &s, const QString &time, const WallAnchor &wall)
{
    const QString why = log_.append(logRecords_.record(s, time, wall));
    return why.isEmpty() ? QString()
                         : QString::fromLatin1("cannot write the log %1: %2").arg(log_.path(), why);
}

QString WatchOutput::settled(const Snapshot &s)
{
    const QString why =
        events_.isOpen() ? events_.append(eventRows_.rows(s, wallAnchorNow())) : QString();
    return why.isEmpty()
        ? QString()
        : QString::fromLatin1("cannot write the events log %1: %2").arg(events_.path(), why);
}

void WatchOutput::refused(const QString &line)
{
    if (!live_) {
        logMessage(line);
        return;
    }
    notes_ << line;
    notes_ = notes_.mid(std::max(0, notes_.size() - LiveOutcomes));
}

QString WatchOutput::header(const Snapshot &s, const QString &time) const
{
    return QString::fromLatin1("brenlow-host on %1 (%2)  %3  every %4 ms  Ctrl-C to stop")
        .arg(port_, linkUp(s) ? linkText(s) : linkText(s).toUpper(), time.mid(11, 12),
             QString::number(options_.watchIntervalMs()));
}

} // namespace host
