#include "host/run/watch.h"

#include "host/platform/console.h"
#include "host/platform/steady_clock.h"

#include <algorithm>
#include <chrono>

namespace host {

namespace {

const int FinishPollMs = 100;
// How often a watch looks at the simulator and the commands, when it has
// them. Otherwise it looks when a record is due, a read cycle it waits for
// completed, the session has news or a signal came.
const int WatchPollMs = 20;

// Why a run stops early: the simulator ended or the port stayed away.
QString stopReason(Session &session, SimProcess *sim)
{
    QString status;
    if (sim && !sim->running(&status))
        return QString::fromLatin1("the simulator %1").arg(status);
    return session.gaveUp();
}

} // namespace

RecordPace::RecordPace(std::chrono::milliseconds interval, bool reads)
    : interval_(interval), reads_(reads)
{}

bool RecordPace::due(Clock::time_point now, qint64 cycles)
{
    if (!started_)
        return !reads_ || cycles > 0;
    if (now < due_)
        return false;
    if (!reads_ || cycles > cycles_)
        return true;
    waiting_ = true;
    return now >= due_ + interval_ / 2;
}

void RecordPace::shown(Clock::time_point now, qint64 cycles)
{
    // A cycle waited for sets the pace; else the pace holds, and an interval
    // missed (a slow terminal) is not made up.
    if (!started_ || (waiting_ && cycles > cycles_))
        due_ = now + interval_;
    while (due_ <= now)
        due_ += interval_;
    started_ = true;
    waiting_ = false;
    cycles_ = cycles;
}

Clock::time_point RecordPace::nextLook() const
{
    if (!started_)
        return Clock::now() + interval_;
    return waiting_ ? due_ + interval_ / 2 : due_;
}

QString runToEnd(Session &session, SimProcess *sim, SilenceNotice &notice)
{
    InterruptWake wake([&session] { session.nudge(); });
    while (!interrupted() && !session.finished()) {
        const QString reason = stopReason(session, sim);
        if (!reason.isEmpty())
            return reason;
        session.waitForChange(FinishPollMs, true);
        notice.look(session);
    }
    const QString reason = session.gaveUp();
    if (!reason.isEmpty())
        return reason;
    return interrupted() ? QString::fromLatin1("interrupted") : QString();
}

QString watch(Session &session, SimProcess *sim, WatchOutput &out, const Options &options,
              SilenceNotice &notice, CommandFeed *commands)
{
    InterruptWake wake([&session] { session.nudge(); });
    bool closed = !out.begin();
    QString error;
    const bool reads = !options.vars.empty();
    RecordPace pace(std::chrono::milliseconds(options.watchIntervalMs()), reads);
    qint64 shown = 0; // with variables, the read cycles shown; else the records
    while (error.isEmpty() && !closed && !interrupted()) {
        error = stopReason(session, sim);
        if (!error.isEmpty() || stdoutClosed())
            break;
        for (const QString &line : commands ? commands->apply(session) : QStringList())
            out.refused(line);
        // Events go out as they settle, whether or not a record is due.
        if (out.logsEvents())
            error = out.settled(session.snapshot());
        if (!error.isEmpty())
            break;
        const qint64 cycles = session.readCycles();
        const Clock::time_point now = Clock::now();
        // The last of --cycles is shown as soon as it completed.
        const bool last = reads && options.cycles > 0 && cycles >= options.cycles;
        if (pace.due(now, cycles) || (last && cycles > shown)) {
            error = out.show(session.snapshot(), &closed);
            pace.shown(now, cycles);
            shown = reads ? cycles : shown + 1;
            if (options.cycles > 0 && shown >= options.cycles)
                break;
        }
        notice.look(session);
        int waitMs = millisecondsUntil(pace.nextLook());
        if (sim || commands)
            waitMs = std::min(WatchPollMs, waitMs);
        if (notice.pending())
            waitMs = std::min(SilenceNotice::LookMs, waitMs);
        // The last of --cycles is looked for at every cycle's end.
        session.waitForChange(waitMs, pace.awaitsCycle() || (reads && options.cycles > 0));
    }
    return error;
}

} // namespace host
