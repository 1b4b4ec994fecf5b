// How a run of brenlow-host ends: its exit status, from what the run did.
#ifndef BRENLOW_HOST_EXIT_STATUS_H
#define BRENLOW_HOST_EXIT_STATUS_H

#include "host/run/session.h"

#include <QtCore/QString>

namespace host {

enum ExitStatus { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitNoPort = 3 };

// Why the driver refused a request once the loop had started, or empty.
QString refusal(const Snapshot &s);

// The rule: a request the driver refused is a usage error; a run stopped
// before its end (stopped not empty), a request failed or dropped, a noisy
// line, output or a trace file that could not be written (outputLost, the
// snapshot's traceLost), a --commands line refused (commandsRefused), or a
// watch that lost the port, even if it came back, failed; else all is well.
ExitStatus exitStatus(const Snapshot &s, bool watch, const QString &stopped, bool outputLost,
                      bool commandsRefused);

// The paragraph of --help that tells the rule.
QString exitStatusHelp();

} // namespace host

#endif
