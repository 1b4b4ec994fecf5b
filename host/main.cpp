// brenlow-host: a stand-in HMI runtime. Loads the driver library by its
// exported names, hands it a screen's variables, runs the communication loop
// over a serial port or the simulator's pseudo-terminal, and reports.
#include "host/trace/capture_reader.h"
#include "host/platform/console.h"
#include "host/run/driver_api.h"
#include "host/cli/options.h"
#include "host/platform/platform_names.h"
#include "host/output/watch_records.h"
#include "host/output/report.h"
#include "host/platform/serial_port.h"
#include "host/run/session.h"
#include "host/platform/sim_process.h"
#include "host/platform/steady_clock.h"
#include "host/trace/trace.h"
#include "host/platform/wall_clock.h"

#include <QtCore/QFileInfo>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace host;

namespace {

const int ExitOk = 0;
const int ExitFailed = 1;
const int ExitUsage = 2;

const int FinishPollMs = 100;
// How often a watch looks at the simulator, the signals and a closed stdout.
const int WatchPollMs = 20;

// Set from the command line before any message: errors go out as JSON too.
bool jsonErrors = false;

// The screen's side: queue the writes and one-shot reads.
QString queueRequests(Session &session, const Options &options)
{
    for (const WriteSpec &write : options.writes) {
        const QString error = session.queueWrite(write);
        if (!error.isEmpty())
            return error;
    }
    for (const VarSpec &read : options.onceReads) {
        const QString error = session.queueOnceRead(read);
        if (!error.isEmpty())
            return error;
    }
    session.screenReady();
    return QString();
}

// Where a watch's output goes: the live table on a terminal, else records
// on stdout; and the log.
class WatchOutput
{
public:
    WatchOutput(const Options &options, const QString &port, RecordLog &log)
        : options_(options),
          port_(port),
          live_(stdoutIsTerminal()),
          stdoutRecords_(pipeFormat(options), options.vars),
          logRecords_(options.logFormat, options.vars),
          log_(log)
    {}

    // The CSV header off a terminal; false when stdout's reader went.
    bool begin() { return live_ || writeStdout(stdoutRecords_.header()); }

    // One redraw or record, and the log's; empty on success, else what failed.
    // *closed when stdout's reader went.
    QString show(const Snapshot &s, bool *closed)
    {
        const QString time = wallClockNow();
        bool shown = true;
        if (live_)
            shown = drawInPlace(
                liveTable(s, options_, header(s, time), terminalColumns(), terminalRows()));
        else
            shown = writeStdout(stdoutRecords_.record(s, time));
        if (!shown)
            *closed = true;
        if (log_.isOpen() && !log_.append(logRecords_.record(s, time)))
            return QString::fromLatin1("cannot write the log %1").arg(log_.path());
        return QString();
    }

    bool live() const { return live_; }

private:
    QString header(const Snapshot &s, const QString &time) const
    {
        return QString::fromLatin1("brenlow-host on %1 (%2)  %3  every %4 ms  Ctrl-C to stop")
            .arg(port_, QLatin1String(linkGone(s) ? "NO LINK" : "open"), time.mid(11, 12))
            .arg(options_.intervalMs);
    }

    const Options &options_;
    QString port_;
    bool live_;
    RecordWriter stdoutRecords_;
    RecordWriter logRecords_;
    RecordLog &log_;
};

// Why a run stops early: the simulator ended or the port stayed away.
QString stopReason(Session &session, SimProcess *sim)
{
    QString status;
    if (sim && !sim->running(&status))
        return QString::fromLatin1("the simulator %1").arg(status);
    return session.gaveUp();
}

// Runs until everything is settled; empty when the run ended as it should,
// else why it ended early.
QString runToEnd(Session &session, SimProcess *sim)
{
    while (!interrupted() && !session.finished()) {
        const QString reason = stopReason(session, sim);
        if (!reason.isEmpty())
            return reason;
        session.waitForChange(FinishPollMs);
    }
    const QString reason = session.gaveUp();
    if (!reason.isEmpty())
        return reason;
    return interrupted() ? QString::fromLatin1("interrupted") : QString();
}

// Watches until interrupted, the cycles are shown or stdout's reader goes:
// one redraw or record per interval, the first once the screen was read.
QString watch(Session &session, SimProcess *sim, WatchOutput &out, const Options &options)
{
    bool closed = !out.begin();
    QString error;
    const std::chrono::milliseconds interval(options.intervalMs);
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start + interval;
    int shown = 0;
    while (error.isEmpty() && !closed && !interrupted()) {
        error = stopReason(session, sim);
        if (!error.isEmpty() || stdoutClosed())
            break;
        const Clock::time_point now = Clock::now();
        const bool firstReady = shown == 0 && (options.vars.empty() || session.readCycles() > 0);
        if (now >= next || firstReady) {
            error = out.show(session.snapshot(), &closed);
            ++shown;
            while (next <= now)
                next += interval;
            if (options.cycles > 0 && shown >= options.cycles)
                break;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(WatchPollMs, millisecondsUntil(next))));
    }
    return error;
}

// The message on stderr and, for --json, as an object on stdout.
void reportError(const QString &text)
{
    logMessage(text);
    if (jsonErrors)
        writeStdout(jsonError(text));
}

int usageError(const QString &text)
{
    reportError(text);
    return ExitUsage;
}

bool argumentGiven(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return true;
    }
    return false;
}

int printVersion(const Options &options)
{
    QString error;
    const QString library = locate(options.libraryPath, defaultLibraryPaths(),
                                   "driver library " BRENLOW_HOST_LIBRARY_NAME " (--lib)", &error);
    writeStdout(QString::fromLatin1("brenlow-host %1\nlibrary: %2\n")
                    .arg(QLatin1String(BRENLOW_HOST_VERSION),
                         library.isEmpty() ? error : QFileInfo(library).absoluteFilePath())
                    .toLocal8Bit());
    return ExitOk;
}

// --decode: the capture's frames as trace lines on stdout.
int decodeFile(const QString &path)
{
    std::vector<CaptureEvent> events;
    const QString error = readCapture(path, &events);
    if (!error.isEmpty())
        return usageError(error);
    QByteArray text;
    for (const QString &line : decodeCapture(events))
        text += line.toLatin1() + '\n';
    return writeStdout(text) ? ExitOk : ExitFailed;
}

} // namespace

int main(int argc, char **argv)
{
    jsonErrors = argumentGiven(argc, argv, "--json");
    Options options;
    const QString usage = parseOptions(argc, argv, &options);
    if (options.help) {
        writeStdout(usageText().toLocal8Bit());
        return ExitOk;
    }
    if (options.version)
        return printVersion(options);
    if (!usage.isEmpty())
        return usageError(usage);
    if (!options.decodePath.isEmpty())
        return decodeFile(options.decodePath);
    const QString conflicting = conflict(options, stdoutIsTerminal(), stderrIsTerminal());
    if (!conflicting.isEmpty())
        return usageError(conflicting);
    installSignalHandlers();

    QString error;
    const QString libraryPath =
        locate(options.libraryPath, defaultLibraryPaths(),
               "driver library " BRENLOW_HOST_LIBRARY_NAME " (--lib)", &error);
    if (libraryPath.isEmpty())
        return usageError(error);
    DriverApi driver;
    error = driver.load(libraryPath);
    if (error.isEmpty())
        error = crossCheckAll(driver, options);
    if (!error.isEmpty())
        return usageError(error);

    RecordLog log;
    if (!options.logPath.isEmpty()) {
        error = log.open(options.logPath, RecordWriter(options.logFormat, options.vars));
        if (!error.isEmpty())
            return usageError(error);
    }

    SimProcess sim;
    QString portPath = options.portPath;
    if (portPath.isEmpty()) {
        error = simulatorUnavailable();
        if (!error.isEmpty())
            return usageError(error);
        const QString simPath =
            locate(options.simPath, defaultSimPaths(), "simulator brenlow-sim (--sim)", &error);
        if (simPath.isEmpty())
            return usageError(error);
        error = sim.start(simPath, options.forward, options.simArgs);
        if (!error.isEmpty())
            return usageError(error);
        portPath = sim.ptyPath();
    }
    SerialPort port(portPath, options.line);
    error = port.open();
    if (!error.isEmpty())
        return usageError(error);

    Session session(driver, port, options);
    error = session.start();
    if (error.isEmpty())
        error = queueRequests(session, options);
    if (!error.isEmpty()) {
        session.stop();
        return usageError(error);
    }
    SimProcess *ownSim = options.portPath.isEmpty() ? &sim : nullptr;
    WatchOutput out(options, portPath, log);
    const QString ended =
        options.watch ? watch(session, ownSim, out, options) : runToEnd(session, ownSim);
    session.stop();
    const Snapshot s = session.snapshot();
    sim.stop();

    const QString refused = refusal(s);
    const QString stopped =
        ended.isEmpty() ? QString() : QString::fromLatin1("stopped before the end: %1").arg(ended);
    const QString runError = !refused.isEmpty() ? refused : stopped;
    if (!options.watch)
        writeStdout(options.json ? jsonReport(s, options, runError) : tableReport(s, options));
    else if (out.live())
        writeStdout(options.json ? jsonReport(s, options, runError) : QByteArray());
    else if (options.json && !runError.isEmpty())
        writeStdout(jsonError(runError));
    for (const QString &line : failureLines(s))
        logMessage(line);
    const QString lateHint = lateReplyHint(s, options);
    if (!lateHint.isEmpty())
        logMessage(lateHint);
    const QString silentHint = nothingAnsweredHint(s, options);
    if (!silentHint.isEmpty())
        logMessage(silentHint);
    if (!refused.isEmpty()) {
        logMessage(refused);
        return ExitUsage;
    }
    if (!stopped.isEmpty()) {
        logMessage(stopped);
        return ExitFailed;
    }
    // A watch counts as failed once the port was lost, even if it came back.
    if (options.watch && s.portEverLost)
        return ExitFailed;
    return anyFailure(s) ? ExitFailed : ExitOk;
}
