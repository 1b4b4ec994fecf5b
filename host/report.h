// What a run shows: a table for people, one JSON object for programs, and
// the figures of the link.
#ifndef BRENLOW_HOST_REPORT_H
#define BRENLOW_HOST_REPORT_H

#include "host/options.h"
#include "host/session.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

namespace host {

// "1 ok", "41 no reply", ...: the outcome code and what it means.
QString statusText(int status);

QByteArray tableReport(const Snapshot &s, const Options &options);
QByteArray jsonReport(const Snapshot &s, const Options &options);

// One line per request that failed or was dropped, naming it.
QStringList failureLines(const Snapshot &s);

// The run counts as failed when any request failed or was dropped.
bool anyFailure(const Snapshot &s);

// Why the driver refused a request once the loop had started, or empty.
QString refusal(const Snapshot &s);

// After discarded late replies: how late they came and what to raise.
QString lateReplyHint(const Snapshot &s, const Options &options);

} // namespace host

#endif
