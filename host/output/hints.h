// The lines after a run on stderr: each request that failed, and what to
// check when answers came late or none came at all.
#ifndef BRENLOW_HOST_HINTS_H
#define BRENLOW_HOST_HINTS_H

#include <QtCore/QStringList>

namespace host {

struct Options;
struct Snapshot;

// One line per request that failed or was dropped, naming it.
QStringList failureLines(const Snapshot &s);

// After discarded late replies: how late they came and what to raise.
QString lateReplyHint(const Snapshot &s, const Options &options);

// After a run in which no request succeeded: what to check.
QString nothingAnsweredHint(const Snapshot &s, const Options &options);

} // namespace host

#endif
