// brenlow-host: a stand-in HMI runtime. Loads the driver library by its
// exported names, hands it a screen's variables, runs the communication loop
// over a serial port or the simulator's pseudo-terminal, and reports.
#include "host/console.h"
#include "host/driver_api.h"
#include "host/options.h"
#include "host/report.h"
#include "host/serial_port.h"
#include "host/session.h"
#include "host/sim_process.h"
#include "host/trace.h"

#include <QtCore/QFileInfo>

using namespace host;

namespace {

const int exitOk = 0;
const int exitFailed = 1;
const int exitUsage = 2;

const int watchRedrawMs = 250;
const int finishPollMs = 100;

// The given path, or the first of the defaults that exists.
QString locate(const QString &given, const QStringList &defaults, const char *what, QString *error)
{
    if (!given.isEmpty())
        return given;
    for (const QString &path : defaults) {
        if (QFileInfo(path).exists())
            return path;
    }
    *error = QString::fromLatin1("no %1 found (looked at %2); give its path")
                 .arg(QLatin1String(what), defaults.join(QLatin1String(", ")));
    return QString();
}

// The driver must read every address as the host does before anything is queued.
QString crossCheck(DriverApi &driver, const Location &location)
{
    const int index = driver.PLCAddressChangeIntef(location.area->areaType, location.address);
    if (index == location.index)
        return QString();
    return QString::fromLatin1("the driver reads %1:%2 as unit %3, the host as unit %4")
        .arg(QLatin1String(location.area->name), location.address)
        .arg(index)
        .arg(location.index);
}

QString crossCheckAll(DriverApi &driver, const Options &options)
{
    QString error;
    for (const VarSpec &var : options.vars) {
        if (error.isEmpty())
            error = crossCheck(driver, var.location);
    }
    for (const WriteSpec &write : options.writes) {
        if (error.isEmpty())
            error = crossCheck(driver, write.location);
    }
    for (const VarSpec &read : options.onceReads) {
        if (error.isEmpty())
            error = crossCheck(driver, read.location);
    }
    return error;
}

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

void redraw(const Snapshot &s, const Options &options, const QString &port)
{
    QByteArray screen;
    if (stdoutIsTerminal())
        screen += "\x1b[H\x1b[2J";
    screen += QString::fromLatin1("brenlow-host on %1 (%2); Ctrl-C to stop\n")
                  .arg(port, s.portState)
                  .toLocal8Bit();
    screen += tableReport(s, options);
    writeStdout(screen);
}

// Runs until everything is settled (or, watching, until interrupted).
// Empty when the run ended as it should, else why it ended early.
QString run(Session &session, const Options &options, SimProcess *sim, const QString &port)
{
    while (!interrupted() && (options.watch || !session.finished())) {
        QString status;
        if (sim && !sim->running(&status))
            return QString::fromLatin1("the simulator %1").arg(status);
        if (options.watch)
            redraw(session.snapshot(), options, port);
        const QString gaveUp = session.gaveUp();
        if (!gaveUp.isEmpty())
            return gaveUp;
        session.waitForChange(options.watch ? watchRedrawMs : finishPollMs);
    }
    const QString gaveUp = session.gaveUp();
    if (!gaveUp.isEmpty())
        return gaveUp;
    if (interrupted() && !options.watch)
        return QString::fromLatin1("interrupted");
    return QString();
}

int usageError(const QString &text)
{
    logMessage(text);
    return exitUsage;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    const QString usage = parseOptions(argc, argv, &options);
    if (options.help) {
        writeStdout(usageText().toLocal8Bit());
        return exitOk;
    }
    if (!usage.isEmpty())
        return usageError(usage);
    installSignalHandlers();

    QString error;
    const QString libraryPath = locate(options.libraryPath, defaultLibraryPaths(),
                                       "driver library libbrenlow.so (--lib)", &error);
    if (libraryPath.isEmpty())
        return usageError(error);
    DriverApi driver;
    error = driver.load(libraryPath);
    if (error.isEmpty())
        error = crossCheckAll(driver, options);
    if (!error.isEmpty())
        return usageError(error);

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
    const QString ended =
        run(session, options, options.portPath.isEmpty() ? &sim : nullptr, portPath);
    session.stop();
    const Snapshot s = session.snapshot();
    sim.stop();

    writeStdout(options.json ? jsonReport(s, options) : tableReport(s, options));
    for (const QString &line : failureLines(s))
        logMessage(line);
    const QString hint = lateReplyHint(s, options);
    if (!hint.isEmpty())
        logMessage(hint);
    const QString refused = refusal(s);
    if (!refused.isEmpty())
        return usageError(refused);
    if (!ended.isEmpty()) {
        logMessage(QString::fromLatin1("stopped before the end: %1").arg(ended));
        return exitFailed;
    }
    // A watch counts as failed once the port was lost, even if it came back.
    if (options.watch && s.portEverLost)
        return exitFailed;
    return anyFailure(s) ? exitFailed : exitOk;
}
