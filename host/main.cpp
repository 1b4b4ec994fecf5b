// brenlow-host: a stand-in HMI runtime. Loads the driver library by its
// exported names, hands it a screen's variables, runs the communication loop
// over a serial port or the simulator's pseudo-terminal, and reports.
#include "host/cli/options.h"
#include "host/output/decode_json.h"
#include "host/output/hints.h"
#include "host/output/json_report.h"
#include "host/output/messages.h"
#include "host/output/table_report.h"
#include "host/output/watch_output.h"
#include "host/output/watch_records.h"
#include "host/platform/console.h"
#include "host/platform/platform_names.h"
#include "host/platform/port_list.h"
#include "host/platform/serial_port.h"
#include "host/platform/sim_process.h"
#include "host/platform/wall_clock.h"
#include "host/run/driver_api.h"
#include "host/run/exit_status.h"
#include "host/run/session.h"
#include "host/run/watch.h"
#include "host/trace/capture_reader.h"

#include <QtCore/QFileInfo>

using namespace host;

namespace {

// With --json, read even past a usage error: errors go out as JSON too.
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
    return session.screenReady();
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

// The status of a run whose only work is its output on stdout: 1, said in
// one line, when it could not be written.
int outputStatus(bool written)
{
    if (written)
        return ExitOk;
    if (!stdoutFailure().isEmpty())
        logMessage(stdoutFailure());
    return ExitFailed;
}

int printVersion(const Options &options)
{
    QString error;
    const QString library = locate(options.libraryPath, defaultLibraryPaths(),
                                   "driver library " BRENLOW_HOST_LIBRARY_NAME " (--lib)", &error);
    return outputStatus(
        writeStdout(QString::fromLatin1("brenlow-host %1\nlibrary: %2\n")
                        .arg(QLatin1String(BRENLOW_HOST_VERSION),
                             library.isEmpty() ? error : QFileInfo(library).absoluteFilePath())
                        .toLocal8Bit()));
}

int printPorts()
{
    const QStringList lines = portListLines(listPorts());
    if (lines.isEmpty()) {
        logMessage(QLatin1String(NoPortFound));
        return ExitOk;
    }
    return outputStatus(
        writeStdout((lines.join(QLatin1String("\n")) + QLatin1Char('\n')).toLocal8Bit()));
}

// --decode: the capture's frames as trace lines on stdout, or JSON lines.
int decodeFile(const QString &path, bool json)
{
    std::vector<CaptureEvent> events;
    QString note;
    const QString error = readCapture(path, &events, &note);
    if (!error.isEmpty())
        return usageError(error);
    if (!note.isEmpty())
        logMessage(note);
    QByteArray text;
    if (json) {
        for (const DecodedEvent &decoded : decodeEvents(events))
            text += decodedJson(decoded).toUtf8() + '\n';
    } else {
        for (const QString &line : decodeCapture(events))
            text += line.toLatin1() + '\n';
    }
    return outputStatus(writeStdout(text));
}

} // namespace

int main(int argc, char **argv)
{
    silenceQtMessages();
    Options options;
    const QString usage = parseOptions(argc, argv, &options);
    const bool json = options.output == OutputFormat::Json;
    jsonErrors = json;
    if (options.help)
        return outputStatus(writeStdout(usageText().toLocal8Bit()));
    if (options.version)
        return printVersion(options);
    if (options.listPorts)
        return printPorts();
    if (!usage.isEmpty())
        return usageError(usage);
    if (!options.decodePath.isEmpty())
        return decodeFile(options.decodePath, json);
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
        error = crossCheckAddresses(driver, options);
    if (!error.isEmpty())
        return usageError(error);

    RecordLog log;
    if (!options.logPath.isEmpty()) {
        error = log.open(options.logPath, RecordWriter(options.logFormat, options.vars).header(),
                         "--log");
        if (!error.isEmpty())
            return usageError(error);
    }
    RecordLog events;
    if (!options.eventsLogPath.isEmpty()) {
        error = events.open(options.eventsLogPath, EventWriter::header(), "--log-events");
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
    if (!error.isEmpty()) {
        const QString advice = openFailureAdvice(port);
        reportError(advice.isEmpty() ? error : error + QLatin1String("; ") + advice);
        return ExitNoPort;
    }

    Session session(driver, port, options);
    error = session.start();
    if (error.isEmpty())
        error = queueRequests(session, options);
    if (!error.isEmpty()) {
        session.stop();
        return usageError(error);
    }
    SimProcess *ownSim = options.portPath.isEmpty() ? &sim : nullptr;
    WatchOutput out(options, portPath, log, events);
    SilenceNotice notice(stderrIsTerminal() && !(options.watch && out.live()),
                         waitingLine(options, portPath));
    CommandFeed commands(driver, options);
    if (!options.commandsPath.isEmpty())
        error = commands.start(options.commandsPath);
    if (!error.isEmpty()) {
        session.stop();
        return usageError(error);
    }
    const QString ended = options.watch
        ? watch(session, ownSim, out, options, notice,
                options.commandsPath.isEmpty() ? nullptr : &commands)
        : runToEnd(session, ownSim, notice);
    session.stop();
    const Snapshot s = session.snapshot();
    sim.stop();
    // What settled after the watch's last record.
    const QString finishFailure = options.watch ? out.finish(s) : QString();
    if (!finishFailure.isEmpty())
        logMessage(finishFailure);

    const QString refused = refusal(s);
    const QString stopped =
        ended.isEmpty() ? QString() : QString::fromLatin1("stopped before the end: %1").arg(ended);
    const QString runError = !refused.isEmpty() ? refused : stopped;
    if (!options.watch)
        writeStdout(json ? jsonReport(s, wallAnchorNow(), options, runError)
                         : tableReport(s, options));
    else if (out.live())
        writeStdout(json ? jsonReport(s, wallAnchorNow(), options, runError) : QByteArray());
    else if (json && !runError.isEmpty())
        writeStdout(jsonError(runError));
    for (const QString &line : failureLines(s))
        logMessage(line);
    const QString lateHint = lateReplyHint(s, options);
    if (!lateHint.isEmpty())
        logMessage(lateHint);
    const QString silentHint = nothingAnsweredHint(s, options, portPath);
    if (!silentHint.isEmpty())
        logMessage(silentHint);
    if (!runError.isEmpty())
        logMessage(runError);
    const QString commandsRefused = commands.refusedSummary();
    if (!commandsRefused.isEmpty())
        logMessage(commandsRefused);
    const QString outputFailure = stdoutFailure();
    if (!outputFailure.isEmpty())
        logMessage(outputFailure);
    return exitStatus(s, options.watch, stopped,
                      !outputFailure.isEmpty() || !finishFailure.isEmpty(),
                      commands.refusedCount() > 0);
}
