#include "gateway/served_state.h"

#include "host/output/report.h"

#include <QtCore/QDateTime>

#include <algorithm>

namespace gateway {

bool servedStale(const host::ScreenVarState &var, const host::Snapshot &s)
{
    return host::linkGone(s) || host::neverRead(var) || host::isStale(var);
}

bool linkUp(const host::Snapshot &s)
{
    return std::any_of(s.vars.begin(), s.vars.end(),
                       [&s](const host::ScreenVarState &var) { return !servedStale(var, s); });
}

QString wallTime(host::Clock::time_point at, host::Clock::time_point now)
{
    const qint64 agoMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
    return QDateTime::currentDateTimeUtc().addMSecs(-agoMs).toString(
        QLatin1String("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString stateJson(const host::ScreenVarState &var, const host::Snapshot &s)
{
    // The host's object with the read's time.
    QString json = host::varJson(var, s, servedStale(var, s));
    QString time = QLatin1String("null");
    if (!host::neverRead(var)) {
        const host::Clock::time_point oldest =
            *std::min_element(var.lastGood.begin(), var.lastGood.end());
        time = host::jsonString(wallTime(oldest, s.at));
    }
    json.chop(1);
    return json + QLatin1String(",\"time\":") + time + QLatin1Char('}');
}

QString linkJson(const host::Snapshot &s, const QString &port)
{
    return QString::fromLatin1("{\"state\":%1,\"port\":%2,\"portState\":%3}")
        .arg(host::jsonString(QLatin1String(linkUp(s) ? "up" : "down")), host::jsonString(port),
             host::jsonString(QLatin1String(host::linkGone(s) ? "gone" : "open")));
}

} // namespace gateway
