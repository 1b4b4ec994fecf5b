/*
 * Keeps a copy of each variable's units with running counts of what makes them stale, so that a
 * reader gets its answer from a few numbers instead of a scan. The session's callbacks update
 * units, counts and encoded entries under mutex_, and the readers take the same lock. screenSet
 * has to come before serveEntries, since it rebuilds vars_ and drops the encoders. The overloads
 * that take a snapshot use neither the lock nor the kept state.
 */
#include "gateway/served_view.h"

#include "host/output/json_report.h"
#include "host/output/json_writer.h"
#include "host/output/result_texts.h"
#include "host/model/statuses.h"
#include "host/platform/wall_clock.h"

#include <algorithm>

namespace gateway {

void ServedView::screenSet(const std::vector<host::ScreenVarState> &vars,
                           const host::LineRecord &line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        vars_.assign(vars.size(), Served());
        for (size_t i = 0; i < vars.size(); ++i) {
            Served &v = vars_[i];
            const size_t units = vars[i].values.size();
            v.units.assign(units, 0);
            v.lastGood.assign(units, host::Clock::time_point());
            v.failed.assign(units, false);
            // Each unit starts as never read and is counted as such, so that varChanged has
            // something to take out when it first replaces it.
            for (size_t u = 0; u < units; ++u)
                countUnit(v, u, 1);
            countVar(v, 1);
        }
    }
    // varChanged and lineChanged lock mutex_ themselves and it is not recursive, so they run after
    // the block above has released it.
    for (size_t i = 0; i < vars.size(); ++i)
        varChanged(i, vars[i], 0, int(vars[i].values.size()));
    lineChanged(line);
}

// The same unit must be taken out with the lastGood, failed and answeredAt_ it was put in with, or
// the counts drift for good. One unit may stand in several counts.
void ServedView::countUnit(Served &v, size_t u, int sign)
{
    v.unread += sign * (v.lastGood[u] == host::Clock::time_point() ? 1 : 0);
    v.failing += sign * (v.failed[u] ? 1 : 0);
    v.before += sign * (v.lastGood[u] < answeredAt_ ? 1 : 0);
}

void ServedView::countVar(const Served &v, int sign)
{
    varsBefore_ += sign * (v.before > 0 ? 1 : 0);
    varsSound_ += sign * (v.unread == 0 && v.failing == 0 ? 1 : 0);
}

void ServedView::varChanged(size_t i, const host::ScreenVarState &var, int first, int end)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Served &v = vars_[i];
    // The variable's share in the totals follows from its unit counts, so it comes out before they
    // change and goes back after. When the last unread unit is read well, varsSound_ gets 0 taken
    // out and 1 put in.
    countVar(v, -1);
    for (size_t u = size_t(first); u < size_t(end); ++u) {
        countUnit(v, u, -1);
        v.units[u] = var.values[u];
        v.lastGood[u] = var.lastGood[u];
        v.failed[u] = host::isFailureStatus(var.lastStatus[u]) || var.failedWrite[u];
        countUnit(v, u, 1);
    }
    countVar(v, 1);
    // Empty until serveEntries sets it, and calling an empty std::function throws. It runs under
    // mutex_, so an encoder must not call back into this view's locking methods.
    if (v.encode)
        v.encode(v.units, first, end, &v.entries);
}

void ServedView::lineChanged(const host::LineRecord &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = line.portState == host::PortState::Gone;
    noisy_ = line.portState == host::PortState::Noisy;
    notAnswering_ = line.notAnswering;
    // Only the before counts depend on answeredAt_; the port flags above are already stored by
    // now.
    if (line.answeredAt == answeredAt_)
        return;
    // The controller answered again: every unit is counted anew, once.
    for (Served &v : vars_) {
        // Everything is taken out against the old answeredAt_ before it moves. For a unit read at
        // 5, with answeredAt_ going from 3 to 8, this takes out 0 and the second loop puts in 1;
        // after the move it would take out 1 that was never put in.
        countVar(v, -1);
        for (size_t u = 0; u < v.lastGood.size(); ++u)
            countUnit(v, u, -1);
    }
    answeredAt_ = line.answeredAt;
    for (Served &v : vars_) {
        for (size_t u = 0; u < v.lastGood.size(); ++u)
            countUnit(v, u, 1);
        countVar(v, 1);
    }
}

void ServedView::serveEntries(size_t i, int entries, EntryEncoder encode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Served &v = vars_[i];
    v.entries.assign(size_t(entries), 0);
    v.encode = std::move(encode);
    // Encodes all units at once, so the entries don't stay zero until the next change.
    v.encode(v.units, 0, int(v.units.size()), &v.entries);
}

bool ServedView::staleNow(const Served &v) const
{
    // noisy_ has no part here; it only brings linkUp down.
    return v.unread > 0 || v.failing > 0 || gone_ || notAnswering_ || v.before > 0;
}

bool ServedView::copyEntries(size_t i, int first, int end, uint16_t *out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Served &v = vars_[i];
    // Checked under the same lock as the copy, so the entries can't turn stale or change halfway.
    // The caller keeps first and end within the entries and gives out room for end - first of
    // them: 2 to 6 copies four.
    if (staleNow(v))
        return false;
    std::copy(v.entries.begin() + first, v.entries.begin() + end, out);
    copied_ += end - first;
    return true;
}

qint64 ServedView::entriesCopied() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return copied_;
}

bool ServedView::stale(size_t i) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return staleNow(vars_[i]);
}

bool ServedView::linkUp() const
{
    // As linkUp(snapshot): no unit read before the answer, and then a
    // variable read well whole with nothing failed is live.
    std::lock_guard<std::mutex> lock(mutex_);
    // One variable with a unit not yet read since the answer keeps the link down, even if the
    // others are live.
    return !gone_ && !noisy_ && !notAnswering_ && varsBefore_ == 0 && varsSound_ > 0;
}

bool ServedView::portGone() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_;
}

bool ServedView::stale(const host::ScreenVarState &var, const host::Snapshot &s) const
{
    return host::neverRead(var) || host::staleValues(var, s);
}

bool ServedView::linkUp(const host::Snapshot &s) const
{
    // The qualified name reaches the host's function, which the member of the same name would
    // hide.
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
    // Reopens the object for more fields. served.fields brings its own leading commas, so an empty
    // one leaves the JSON valid.
    json.chop(1);
    return json + served.fields + QLatin1String(",\"time\":")
        + host::readAtJson(host::readAtText(var, host::wallAnchorNow()))
        + QLatin1String(",\"session\":") + host::jsonString(session) + QLatin1Char('}');
}

QString ServedView::linkJson(const host::Snapshot &s, const QString &port, const QString &session,
                             bool stopping) const
{
    // Stopping changes only "state": the port may still be told as "open" beside "down".
    return QString::fromLatin1("{\"state\":%1,\"port\":%2,\"portState\":%3,\"session\":%4}")
        .arg(host::jsonString(QLatin1String(!stopping && linkUp(s) ? "up" : "down")),
             host::jsonString(port),
             host::jsonString(QLatin1String(host::linkGone(s) ? "gone" : "open")),
             host::jsonString(session));
}

} // namespace gateway
