// brenlow-gateway: a controller's values on MQTT, Modbus TCP and OPC UA. Polls the
// screen file's values through the driver over one port, as brenlow-host
// does, and serves them until stopped, stale values never as live.
#include "gateway/link_notes.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_link.h"
#include "gateway/opcua_server.h"
#include "gateway/gateway_options.h"
#include "gateway/served_view.h"
#include "gateway/write_queue.h"
#include "host/output/messages.h"
#include "host/platform/console.h"
#include "host/platform/platform_names.h"
#include "host/platform/port_lock.h"
#include "host/platform/serial_port.h"
#include "host/run/driver_api.h"
#include "host/run/exit_status.h"
#include "host/run/session.h"

#include <QtCore/QFileInfo>

#include <memory>

using namespace gateway;
using host::ExitFailed;
using host::ExitNoPort;
using host::ExitOk;
using host::ExitUsage;

namespace {

// How often the main loop hands writes over and watches the link.
const int PumpMs = 20;

int usageError(const QString &text)
{
    host::logMessage(text, host::LogLevel::Error);
    return ExitUsage;
}

QString loadDriver(const GatewayOptions &o, host::DriverApi *driver)
{
    QString error;
    const QString path =
        host::locate(o.host.libraryPath, host::defaultLibraryPaths(),
                     "driver library " BRENLOW_HOST_LIBRARY_NAME " (--lib)", &error);
    if (path.isEmpty())
        return error;
    error = driver->load(path);
    return error.isEmpty() ? host::crossCheckAddresses(*driver, o.host) : error;
}

QString checkedLine(const GatewayOptions &o)
{
    return QString::fromLatin1("%1: %2 MQTT point(s), %3 Modbus mapping(s); settings ok")
        .arg(o.screenPath, QString::number(o.screen.points.size()),
             QString::number(o.screen.mappings.size()));
}

// A port missing or held by another program at the start is awaited as a
// lost one is; any other trouble with it is a usage error. The session's
// first attempt to open it again names the holder of a port in use.
bool awaitedPort(const host::SerialPort &port, const QString &error)
{
    if (port.exists())
        return error == host::PortLock::inUse(port.path());
    host::logMessage(QString::fromLatin1("port %1 is not there; waiting for it").arg(port.path()),
                     host::LogLevel::Warning);
    return true;
}

// The main loop's turn: the link watched, writes handed over and answered.
class Pump
{
public:
    Pump(host::Session &session, ServedView &view, WriteQueue &queue, bool portOpen)
        : session_(session),
          view_(view),
          queue_(queue),
          linkNotes_(std::chrono::seconds(LinkNoteIntervalS)),
          portSeen_(portOpen)
    {}

    void turn()
    {
        session_.waitForChange(PumpMs);
        const host::Snapshot s = session_.snapshot();
        const bool up = view_.linkUp(s);
        const QString line = linkNotes_.note(up, s.at);
        if (!line.isEmpty())
            host::logMessage(line);
        queue_.pump(up);
        portSeen_ = portSeen_ || s.portState != host::PortState::Gone;
    }
    // Whether the port was open at some turn.
    bool portSeen() const { return portSeen_; }

private:
    host::Session &session_;
    ServedView &view_;
    WriteQueue &queue_;
    LinkNotes linkNotes_;
    bool portSeen_;
};

// A port not there since the start, past --wait-port-s: said, and true.
bool portGivenUp(const GatewayOptions &o, const Pump &pump, host::Clock::time_point started)
{
    if (pump.portSeen() || o.waitPortS == 0
        || host::Clock::now() - started < std::chrono::seconds(o.waitPortS))
        return false;
    host::logMessage(
        QString::fromLatin1("port %1 did not come within %2 s (--wait-port-s); giving up")
            .arg(o.host.portPath)
            .arg(o.waitPortS),
        host::LogLevel::Error);
    return true;
}

// A stop takes no more writes and answers those held unsent, then waits a
// while for those on the line to end; any still not settled are told so.
void finishWrites(const host::Options &o, WriteQueue &queue, Pump &pump)
{
    queue.close();
    const int waitMs = stopWaitMs(o);
    const host::Clock::time_point until = host::Clock::now() + std::chrono::milliseconds(waitMs);
    if (queue.inFlight())
        host::logMessage(
            QString::fromLatin1("stopping: waiting up to %1 ms for the writes on the line")
                .arg(waitMs));
    while (queue.inFlight() && host::Clock::now() < until)
        pump.turn();
    queue.abandon();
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
    host::DriverApi driver;
    QString error = loadDriver(o, &driver);
    if (!error.isEmpty())
        return usageError(error);
    if (o.check) {
        host::writeStdout((checkedLine(o) + QLatin1Char('\n')).toLocal8Bit());
        return ExitOk;
    }
    host::installSignalHandlers();

    host::SerialPort port(o.host.portPath, o.host.line);
    error = port.open();
    const bool portOpen = error.isEmpty();
    if (!portOpen && !awaitedPort(port, error))
        return usageError(error);
    host::Session session(driver, port, o.host);
    // The link's lines are the gateway's own, held on a flaky line.
    session.leaveSilenceUntold();
    error = session.start();
    if (!error.isEmpty())
        return usageError(error);
    error = session.screenReady();
    if (!error.isEmpty()) {
        session.stop();
        return usageError(error);
    }
    host::logMessage(QString::fromLatin1("polling %1 on %2").arg(o.screenPath, o.host.portPath));

    WriteQueue queue(session);
    ServedView view(session);
    std::unique_ptr<ModbusServer> modbus;
    std::unique_ptr<MqttLink> mqtt;
    if (o.modbusGiven) {
        modbus.reset(new ModbusServer(o.modbus, o.screen, view, queue));
        error = modbus->start();
    }
    if (error.isEmpty() && o.mqttGiven) {
        mqtt.reset(new MqttLink(o.mqtt, o.screen, o.host.portPath, view, queue, modbus.get()));
        // The link's copy is then the password's only one, which it wipes
        // once the client holds its own.
        o.mqtt.password.clear();
        error = mqtt->start();
    }
    std::unique_ptr<OpcuaServer> opcua;
    if (error.isEmpty() && o.opcuaGiven) {
        OpcuaLine line;
        line.name = QFileInfo(o.screenPath).completeBaseName();
        line.screen = &o.screen;
        line.view = &view;
        line.queue = &queue;
        opcua.reset(new OpcuaServer(o.opcua, std::vector<OpcuaLine>(1, line)));
        // The server's copy is then the passwords' only one, which it wipes
        // once the stack holds its own.
        for (OpcuaUser &u : o.opcua.users)
            u.password.fill('\0');
        o.opcua.users.clear();
        error = opcua->start();
    }
    int exitCode = ExitOk;
    if (!error.isEmpty()) {
        host::logMessage(error, host::LogLevel::Error);
        exitCode = ExitFailed;
    }
    Pump pump(session, view, queue, portOpen);
    const host::Clock::time_point started = host::Clock::now();
    while (exitCode == ExitOk && !host::interrupted()) {
        pump.turn();
        if (portGivenUp(o, pump, started))
            exitCode = ExitNoPort;
    }
    // The writes first, then the clients go, then the line.
    finishWrites(o.host, queue, pump);
    if (opcua)
        opcua->stop();
    if (mqtt)
        mqtt->stop();
    if (modbus)
        modbus->stop();
    session.stop();
    host::logMessage(QString::fromLatin1("stopped"));
    return exitCode;
}
