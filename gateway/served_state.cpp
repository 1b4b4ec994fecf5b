/*
 * Turns a session snapshot into the JSON the gateway reports for a value and for the link. observe
 * compares the request counters with those of the snapshot before and keeps the result in silent_,
 * which stale reads for every variable. linkUp and the JSON builders all judge through stale, so a
 * snapshot has to go to observe before it is reported on.
 */
#include "gateway/served_state.h"

#include "host/output/json_report.h"
#include "host/output/json_writer.h"
#include "host/output/result_texts.h"

#include <QtCore/QDateTime>

#include <algorithm>

namespace gateway {

void ServedView::observe(const host::Snapshot &s)
{
    // An accepted request outweighs a failure in the same step: accepted 10 to 11 with failures 2
    // to 3 clears silent_. When neither counter grew, silent_ keeps its value.
    const bool accepted = s.counters.accepted > accepted_;
    const bool failed = s.counters.failures > failures_;
    if (accepted)
        silent_ = false;
    else if (failed)
        silent_ = true;
    accepted_ = s.counters.accepted;
    failures_ = s.counters.failures;
}

bool ServedView::stale(const host::ScreenVarState &var, const host::Snapshot &s) const
{
    return silent_ || host::neverRead(var) || host::staleValues(var, s);
}

bool ServedView::linkUp(const host::Snapshot &s) const
{
    return std::any_of(s.vars.begin(), s.vars.end(),
                       [this, &s](const host::ScreenVarState &var) { return !stale(var, s); });
}

QString wallTime(host::Clock::time_point at, host::Clock::time_point now)
{
    // A steady clock has no calendar date, so the moment's age is taken off the current UTC time:
    // 1500 ms before now gives UTC minus 1.5 s.
    const qint64 agoMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
    return QDateTime::currentDateTimeUtc().addMSecs(-agoMs).toString(
        QLatin1String("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString ServedView::stateKey(const host::ScreenVarState &var, const host::Snapshot &s) const
{
    return host::varJson(var, s, stale(var, s));
}

QString ServedView::stateJson(const host::ScreenVarState &var, const host::Snapshot &s,
                              const QString &session, bool stopping) const
{
    QString json = stopping ? host::varJson(var, s, true) : stateKey(var, s);
    QString time = QLatin1String("null");
    if (!host::neverRead(var)) {
        const host::Clock::time_point oldest =
            *std::min_element(var.lastGood.begin(), var.lastGood.end());
        time = host::jsonString(wallTime(oldest, s.at));
    }
    // Drops the closing brace so that more fields can follow; the last append puts it back.
    json.chop(1);
    return json + QLatin1String(",\"time\":") + time + QLatin1String(",\"session\":")
        + host::jsonString(session) + QLatin1Char('}');
}

QString ServedView::linkJson(const host::Snapshot &s, const QString &port, const QString &session,
                             bool stopping) const
{
    // The several-argument arg() fills all places in one pass, so a "%1" inside the port name
    // stays as it is.
    return QString::fromLatin1("{\"state\":%1,\"port\":%2,\"portState\":%3,\"session\":%4}")
        .arg(host::jsonString(QLatin1String(!stopping && linkUp(s) ? "up" : "down")),
             host::jsonString(port),
             host::jsonString(QLatin1String(host::linkGone(s) ? "gone" : "open")),
             host::jsonString(session));
}

} // namespace gateway
