/*
 * Turns the final snapshot of a run, with a few facts the snapshot lacks, into the process exit
 * status and the help text on it. exitStatus() asks refusal() first and weighs the other troubles
 * only when nothing was refused.
 */
#include "host/run/exit_status.h"

namespace host {

QString refusal(const Snapshot &s)
{
    // Writes are searched before one-shot reads, so a refused write is the one told even if a read
    // was refused earlier.
    for (const WriteState &write : s.writes) {
        if (!write.refused.isEmpty())
            return write.refused;
    }
    for (const OnceReadState &read : s.onceReads) {
        if (!read.refused.isEmpty())
            return read.refused;
    }
    return QString();
}

ExitStatus exitStatus(const Snapshot &s, bool watch, const QString &stopped, bool outputLost,
                      bool commandsRefused)
{
    // Tested first: a run with both a refusal and failed requests ends with 2, not 1.
    if (!refusal(s).isEmpty())
        return ExitUsage;
    // A lost port counts by itself only under watch; otherwise it shows through stopped or the
    // failure count.
    if (!stopped.isEmpty() || (watch && s.portEverLost) || s.counters.failures > 0
        || s.noisySettles > 0 || s.traceLost || outputLost || commandsRefused)
        return ExitFailed;
    return ExitOk;
}

QString exitStatusHelp()
{
    return QString::fromLatin1(
               "Exit status: %1 all requests accepted; %2 a request failed or was dropped, the\n"
               "port did not return in time, the line was noisy, the output or the trace file\n"
               "could not be written, a --commands line was refused, or\n"
               "(with --watch) the port was lost; %3 usage error or a request the driver\n"
               "refused; %4 the port could not be opened (missing, in use, access denied,\n"
               "not a serial port). A watch ended by Ctrl-C, SIGTERM or a closed pipe\n"
               "follows the same rule.\n")
        .arg(ExitOk)
        .arg(ExitFailed)
        .arg(ExitUsage)
        .arg(ExitNoPort);
}

} // namespace host
