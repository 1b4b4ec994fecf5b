#include "gateway/served_view.h"

#include "host/output/json_report.h"
#include "host/output/json_writer.h"
#include "host/output/result_texts.h"
#include "host/platform/wall_clock.h"

#include <algorithm>

namespace gateway {

bool ServedView::stale(const host::ScreenVarState &var, const host::Snapshot &s) const
{
    return host::neverRead(var) || host::staleValues(var, s);
}

bool ServedView::linkUp(const host::Snapshot &s) const
{
    return host::linkUp(s)
        && std::any_of(s.vars.begin(), s.vars.end(),
                       [this, &s](const host::ScreenVarState &var) { return !stale(var, s); });
}

QString ServedView::stateKey(const host::ScreenVarState &var, const host::Snapshot &s) const
{
    // The failure count alone is no change: on a flaky line it grows with
    // every failed read.
    host::ScreenVarState seen = var;
    seen.failures = 0;
    return host::varJson(seen, s, stale(var, s));
}

QString ServedView::stateJson(const host::ScreenVarState &var, const host::Snapshot &s,
                              const QString &session, bool stopping,
                              const ServedValues &served) const
{
    QString json = host::varJson(var, s, stopping || stale(var, s), served.values);
    json.chop(1);
    return json + served.fields + QLatin1String(",\"time\":")
        + host::readAtJson(host::readAtText(var, host::wallAnchorNow()))
        + QLatin1String(",\"session\":") + host::jsonString(session) + QLatin1Char('}');
}

QString ServedView::linkJson(const host::Snapshot &s, const QString &port, const QString &session,
                             bool stopping) const
{
    return QString::fromLatin1("{\"state\":%1,\"port\":%2,\"portState\":%3,\"session\":%4}")
        .arg(host::jsonString(QLatin1String(!stopping && linkUp(s) ? "up" : "down")),
             host::jsonString(port),
             host::jsonString(QLatin1String(host::linkGone(s) ? "gone" : "open")),
             host::jsonString(session));
}

} // namespace gateway
