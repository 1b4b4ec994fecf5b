// What the gateway says of a value and of the link, by the host's rules: a
// value is served as live only when it was read well in the last cycle with
// the port there and the controller answering; a request given up with no
// reply makes every value stale at once.
#ifndef BRENLOW_GATEWAY_SERVED_VIEW_H
#define BRENLOW_GATEWAY_SERVED_VIEW_H

#include "host/run/session.h"

#include <QtCore/QString>

namespace gateway {

// What a point serves in place of its values as read (a scaled point's):
// "values" as JSON, and fields to follow the host's (its raw values, its
// unit), each ",\"name\":JSON". Empty: the values as read.
struct ServedValues
{
    QString values;
    QString fields;
};

class ServedView
{
public:
    explicit ServedView(const host::Session &session) : session_(session) {}

    host::Snapshot snapshot() const { return session_.snapshot(); }

    // The host's rule (a failed last read, no link, the controller not
    // answering or not read since it answered again), or never read.
    bool stale(const host::ScreenVarState &var, const host::Snapshot &s) const;
    // The host's link is up and some value is live.
    bool linkUp(const host::Snapshot &s) const;

    // A value's state as one JSON object: the host's fields, stale by the
    // rule above (or as the gateway stops), "time", when its oldest unit was
    // last read well (null if never), and "session", the run that said it;
    // values and fields from served when given.
    QString stateJson(const host::ScreenVarState &var, const host::Snapshot &s,
                      const QString &session, bool stopping,
                      const ServedValues &served = ServedValues()) const;
    // What a consumer sees change in it (values, stale, pending, status):
    // the time and the failure count alone are none.
    QString stateKey(const host::ScreenVarState &var, const host::Snapshot &s) const;
    // The link as one JSON object: "state" up or down (down as the gateway
    // stops), the port and its state, and the session.
    QString linkJson(const host::Snapshot &s, const QString &port, const QString &session,
                     bool stopping) const;

private:
    const host::Session &session_;
};

} // namespace gateway

#endif
