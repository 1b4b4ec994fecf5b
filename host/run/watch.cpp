#include "host/run/watch.h"

#include "host/platform/console.h"
#include "host/platform/steady_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace host {

namespace {

const int FinishPollMs = 100;
// How often a watch looks at the simulator, the signals and a closed stdout.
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

QString runToEnd(Session &session, SimProcess *sim)
{
    while (!interrupted() && !session.finished()) {
        const QString reason = stopReason(session, sim);
        if (!reason.isEmpty())
            return reason;
        session.waitForChange(FinishPollMs);
    }
    const QString reason = session.gaveUp();
    if (!reason.isEmpty())
        return reason;
    return interrupted() ? QString::fromLatin1("interrupted") : QString();
}

QString watch(Session &session, SimProcess *sim, WatchOutput &out, const Options &options)
{
    bool closed = !out.begin();
    QString error;
    const std::chrono::milliseconds interval(options.watchIntervalMs());
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start + interval;
    int shown = 0;
    while (error.isEmpty() && !closed && !interrupted()) {
        error = stopReason(session, sim);
        if (!error.isEmpty() || stdoutClosed())
            break;
        const Clock::time_point now = Clock::now();
        const bool firstReady = shown == 0 && (options.vars.empty() || session.readCycles() > 0);
        if (now >= next || firstReady) {
            error = out.show(session.snapshot(), &closed);
            ++shown;
            while (next <= now)
                next += interval;
            if (options.cycles > 0 && shown >= options.cycles)
                break;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(WatchPollMs, millisecondsUntil(next))));
    }
    return error;
}

} // namespace host
