// What the gateway says of a value and of the link. A value is served as
// live only when it was read well in the last cycle with the port there, and
// no request has failed since the controller last answered one: a silent
// controller makes every value stale at its first failed request, not only
// the values whose own read failed.
#ifndef BRENLOW_GATEWAY_SERVED_STATE_H
#define BRENLOW_GATEWAY_SERVED_STATE_H

#include "host/run/session.h"

#include <QtCore/QString>

#include <atomic>

namespace gateway {

class ServedView
{
public:
    explicit ServedView(const host::Session &session) : session_(session) {}

    host::Snapshot snapshot() const { return session_.snapshot(); }
    // Follows the outcomes in the snapshot: the controller is silent from a
    // failed request until one is accepted. For one thread.
    void observe(const host::Snapshot &s);

    // The host's rule (a failed last read, no link), never read, or a
    // silent controller.
    bool stale(const host::ScreenVarState &var, const host::Snapshot &s) const;
    // The port is there, the controller answers, and some value is live.
    bool linkUp(const host::Snapshot &s) const;

    // A value's state as one JSON object: the host's fields, stale by the
    // rule above (or as the gateway stops), "time", when its oldest unit was
    // last read well (null if never), and "session", the run that said it.
    QString stateJson(const host::ScreenVarState &var, const host::Snapshot &s,
                      const QString &session, bool stopping) const;
    // The same without the time, which alone is no change.
    QString stateKey(const host::ScreenVarState &var, const host::Snapshot &s) const;
    // The link as one JSON object: "state" up or down (down as the gateway
    // stops), the port and its state, and the session.
    QString linkJson(const host::Snapshot &s, const QString &port, const QString &session,
                     bool stopping) const;

private:
    const host::Session &session_;
    std::atomic<bool> silent_{false};
    qint64 accepted_ = 0;
    qint64 failures_ = 0;
};

// UTC ISO-8601 with milliseconds of a moment of the steady clock.
QString wallTime(host::Clock::time_point at, host::Clock::time_point now);

} // namespace gateway

#endif
