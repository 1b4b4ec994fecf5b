// What the gateway says of a value and of the link, by the host's rules: a
// value is served as live only when it was read well in the last cycle with
// the port there and the controller answering; a request given up with no
// reply makes every value stale at once.
#ifndef BRENLOW_GATEWAY_SERVED_VIEW_H
#define BRENLOW_GATEWAY_SERVED_VIEW_H

#include "host/run/session.h"

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace gateway {

// What a point serves in place of its values as read (a scaled point's):
// "values" as JSON, and fields to follow the host's (its raw values, its
// unit), each ",\"name\":JSON". Empty: the values as read.
struct ServedValues
{
    QString values;
    QString fields;
};

// Makes a variable's served entries (a Modbus mapping's registers or bits)
// from its units: given every unit and the range [first, end) that changed,
// it updates the entries those units make.
using EntryEncoder = std::function<void(const std::vector<uint32_t> &units, int first, int end,
                                        std::vector<uint16_t> *entries)>;

// The served state, kept as the session tells its changes: each variable's
// units as its reads left them and what makes it stale, the link's facts,
// and the entries a table serves of a variable, so that a reader copies just
// what it asks for under a lock held for that copy alone. With the
// snapshot's rules besides, for the readers that take a whole snapshot.
class ServedView : public host::ReadBackListener
{
public:
    explicit ServedView(const host::SnapshotSource &session) : session_(session) {}

    host::Snapshot snapshot() const { return session_.snapshot(); }

    // The session's side.
    void screenSet(const std::vector<host::ScreenVarState> &vars,
                   const host::LineRecord &line) override;
    void varChanged(size_t i, const host::ScreenVarState &var, int first, int end) override;
    void lineChanged(const host::LineRecord &line) override;

    // After the session started: variable i serves `entries` entries, made
    // by encode from its units now and at each change of them.
    void serveEntries(size_t i, int entries, EntryEncoder encode);
    // Variable i's entries [first, end) into out, and true, unless it is
    // stale by the rule below (out untouched).
    bool copyEntries(size_t i, int first, int end, uint16_t *out) const;
    // The entries copyEntries has copied so far.
    qint64 entriesCopied() const;

    // Whether variable i is stale by the host's rule: never read, a failed
    // last read or write, no link, the controller not answering or not read
    // since it answered again.
    bool stale(size_t i) const;
    // The host's link is up and some value is live.
    bool linkUp() const;
    bool portGone() const;

    // The same rules on a snapshot.
    bool stale(const host::ScreenVarState &var, const host::Snapshot &s) const;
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
    // One variable as served. Its counts are of units: never read well; whose
    // last read or a write since failed; last read (or never) before the
    // controller answered again.
    struct Served
    {
        std::vector<uint32_t> units;
        std::vector<host::Clock::time_point> lastGood;
        std::vector<bool> failed;
        int unread = 0;
        int failing = 0;
        int before = 0;
        std::vector<uint16_t> entries;
        EntryEncoder encode;
    };

    // Under mutex_: unit u's part in v's counts, taken out (-1) or put in (1).
    void countUnit(Served &v, size_t u, int sign);
    void countVar(const Served &v, int sign);
    bool staleNow(const Served &v) const;

    const host::SnapshotSource &session_;
    mutable std::mutex mutex_;
    std::vector<Served> vars_;
    bool gone_ = false;
    bool noisy_ = false;
    bool notAnswering_ = false;
    host::Clock::time_point answeredAt_;
    int varsBefore_ = 0; // variables with a unit read before the answer
    int varsSound_ = 0;  // variables read well whole, with nothing failed
    mutable qint64 copied_ = 0;
};

} // namespace gateway

#endif
