// brenlow-gateway: controllers' values on MQTT, Modbus TCP and OPC UA. Polls each
// line's screen file through its own copy of the driver, as brenlow-host
// does, and serves them until stopped, stale values never as live.
#include "gateway/gateway_options.h"
#include "gateway/line_run.h"
#include "gateway/modbus_server.h"
#include "gateway/opcua_server.h"
#include "host/output/messages.h"
#include "host/platform/console.h"
#include "host/platform/platform_names.h"
#include "host/run/driver_api.h"
#include "host/run/exit_status.h"

#include <QtCore/QFileInfo>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace gateway;
using host::ExitFailed;
using host::ExitNoPort;
using host::ExitOk;
using host::ExitUsage;

namespace {

// Every thread's stack, the lines' and the clients' alike: what their
// deepest calls (a TLS handshake, the driver's) take with room to spare,
// so that hundreds of lines fit a 32-bit address space. A sanitizer's
// per-thread state lies on it too, and a thread of less is not started.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const size_t ThreadStackBytes = 2 * 1024 * 1024;
#else
const size_t ThreadStackBytes = 512 * 1024;
#endif
// How often the main thread looks for a stop or a port given up.
const int WatchMs = 100;

int usageError(const QString &text)
{
    host::logMessage(text, host::LogLevel::Error);
    return ExitUsage;
}

void setThreadStacks()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ThreadStackBytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

// A port, a library copy, a session and an MQTT link per line: the soft
// limit of open files raised to the hard one (the unit's LimitNOFILE).
void raiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

QString checkedLine(const GatewayLine &l)
{
    return QString::fromLatin1("%1: %2 MQTT point(s), %3 Modbus mapping(s); settings ok")
        .arg(l.screenPath, QString::number(l.screen.points.size()),
             QString::number(l.screen.mappings.size()));
}

// The lines with their drivers loaded, each a copy of its own when there
// are more than one: empty, or the usage error.
QString loadLines(const GatewayOptions &o, std::vector<std::unique_ptr<LineRun>> *runs)
{
    QString error;
    const QString path =
        host::locate(o.host.libraryPath, host::defaultLibraryPaths(),
                     "driver library " BRENLOW_HOST_LIBRARY_NAME " (--lib)", &error);
    if (path.isEmpty())
        return error;
    const bool many = o.lines.size() > 1;
    for (size_t i = 0; i < o.lines.size(); ++i) {
        const GatewayLine &line = o.lines[i];
        const QString label = many
            ? QString::fromLatin1("line %1 (%2): ").arg(i + 1).arg(line.host.portPath)
            : QString();
        runs->push_back(std::unique_ptr<LineRun>(new LineRun(line, label)));
        error = runs->back()->load(path, many ? host::LoadAs::OwnCopy : host::LoadAs::Shared);
        if (!error.isEmpty())
            return many ? label + error : error;
    }
    return QString();
}

// A port not there since the start, past --wait-port-s: said, and true.
bool portGivenUp(const GatewayOptions &o, const std::vector<std::unique_ptr<LineRun>> &runs,
                 host::Clock::time_point started)
{
    if (o.waitPortS == 0 || host::Clock::now() - started < std::chrono::seconds(o.waitPortS))
        return false;
    for (const std::unique_ptr<LineRun> &run : runs) {
        if (run->portSeen())
            continue;
        host::logMessage(
            QString::fromLatin1("port %1 did not come within %2 s (--wait-port-s); giving up")
                .arg(run->line().host.portPath)
                .arg(o.waitPortS),
            host::LogLevel::Error);
        return true;
    }
    return false;
}

// A stop takes no more writes and answers those held unsent, then waits a
// while for those on the lines to end while the pumps run; any still not
// settled are told so.
void finishWrites(const std::vector<std::unique_ptr<LineRun>> &runs)
{
    int waitMs = 0;
    for (const std::unique_ptr<LineRun> &run : runs) {
        run->closeWrites();
        waitMs = std::max(waitMs, stopWaitMs(run->line().host));
    }
    const auto inFlight = [&runs] {
        return std::any_of(runs.begin(), runs.end(),
                           [](const std::unique_ptr<LineRun> &r) { return r->writesInFlight(); });
    };
    if (inFlight())
        host::logMessage(
            QString::fromLatin1("stopping: waiting up to %1 ms for the writes on the line")
                .arg(waitMs));
    const host::Clock::time_point until = host::Clock::now() + std::chrono::milliseconds(waitMs);
    while (inFlight() && host::Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A line's object in the OPC UA address space: its MQTT prefix, else the
// screen's name with one line, "lineN" with several.
QString opcuaLineName(const GatewayLine &line, size_t i, size_t lines)
{
    if (!line.mqttPrefix.isEmpty())
        return line.mqttPrefix;
    return lines == 1 ? QFileInfo(line.screenPath).completeBaseName()
                      : QString::fromLatin1("line%1").arg(i + 1);
}

// The OPC UA server over every line: empty, or why it did not start.
QString startOpcua(GatewayOptions &o, std::vector<std::unique_ptr<LineRun>> &runs,
                   std::unique_ptr<OpcuaServer> *opcua)
{
    std::vector<OpcuaLine> lines;
    for (size_t i = 0; i < runs.size(); ++i) {
        const ServedLine served = runs[i]->served();
        OpcuaLine line;
        line.name = opcuaLineName(runs[i]->line(), i, runs.size());
        line.screen = served.screen;
        line.view = served.view;
        line.queue = served.queue;
        lines.push_back(line);
    }
    opcua->reset(new OpcuaServer(o.opcua, lines));
    // The server's copy is then the passwords' only one, which it wipes once
    // the stack holds its own.
    for (OpcuaUser &u : o.opcua.users)
        u.password.fill('\0');
    o.opcua.users.clear();
    return (*opcua)->start();
}

// The Modbus listener, each line's MQTT link and the OPC UA server: empty,
// or why one failed.
QString startClients(GatewayOptions &o, std::vector<std::unique_ptr<LineRun>> &runs,
                     std::unique_ptr<ModbusServer> *modbus, std::unique_ptr<OpcuaServer> *opcua)
{
    QString error;
    if (o.modbusGiven) {
        std::vector<ServedLine> served;
        for (std::unique_ptr<LineRun> &run : runs) {
            if (run->line().unit != NoUnit)
                served.push_back(run->served());
        }
        // A lone line answers at every unit, as a gateway of one line does.
        modbus->reset(new ModbusServer(o.modbus, served, runs.size() > 1));
        error = (*modbus)->start();
    }
    for (size_t i = 0; error.isEmpty() && o.mqttGiven && i < runs.size(); ++i)
        error = runs[i]->startMqtt(o.mqtt, modbus->get());
    o.mqtt.password.fill('\0');
    // A Modbus client coming or going changes every line's diagnostics.
    if (error.isEmpty() && o.mqttGiven && *modbus)
        (*modbus)->setClientsNotice([&runs] {
            for (std::unique_ptr<LineRun> &run : runs)
                run->wakeMqtt();
        });
    if (error.isEmpty() && o.opcuaGiven)
        error = startOpcua(o, runs, opcua);
    return error;
}

} // namespace

int main(int argc, char **argv)
{
    host::setLogName("brenlow-gateway");
    GatewayOptions o;
    const QString usage = parseGatewayOptions(argc, argv, &o);
    if (o.help) {
        host::writeStdout(gatewayUsage().toLocal8Bit());
        return ExitOk;
    }
    if (o.version) {
        host::writeStdout("brenlow-gateway " BRENLOW_GATEWAY_VERSION "\n");
        return ExitOk;
    }
    if (!usage.isEmpty())
        return usageError(usage);
    setThreadStacks();
    raiseDescriptorLimit();
    std::vector<std::unique_ptr<LineRun>> runs;
    QString error = loadLines(o, &runs);
    if (!error.isEmpty())
        return usageError(error);
    if (o.check) {
        for (const GatewayLine &line : o.lines)
            host::writeStdout((checkedLine(line) + QLatin1Char('\n')).toLocal8Bit());
        return ExitOk;
    }
    host::installSignalHandlers();
    for (std::unique_ptr<LineRun> &run : runs) {
        error = run->start();
        if (!error.isEmpty())
            return usageError(error);
    }
    std::unique_ptr<ModbusServer> modbus;
    std::unique_ptr<OpcuaServer> opcua;
    error = startClients(o, runs, &modbus, &opcua);
    int exitCode = ExitOk;
    if (!error.isEmpty()) {
        host::logMessage(error, host::LogLevel::Error);
        exitCode = ExitFailed;
    }
    for (std::unique_ptr<LineRun> &run : runs)
        run->startPump();
    const host::Clock::time_point started = host::Clock::now();
    while (exitCode == ExitOk && !host::interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WatchMs));
        if (portGivenUp(o, runs, started))
            exitCode = ExitNoPort;
    }
    // The writes first, then the clients go, then the lines.
    finishWrites(runs);
    if (modbus)
        modbus->setClientsNotice(std::function<void()>());
    if (opcua)
        opcua->stop();
    for (std::unique_ptr<LineRun> &run : runs)
        run->stopClients();
    if (modbus)
        modbus->stop();
    for (std::unique_ptr<LineRun> &run : runs)
        run->stopSession();
    host::logMessage(QString::fromLatin1("stopped"));
    return exitCode;
}
