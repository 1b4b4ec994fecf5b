// brenlow-gateway: a controller's values on MQTT and Modbus TCP. Polls the
// screen file's values through the driver over one port, as brenlow-host
// does, and serves them until stopped, stale values never as live.
#include "gateway/modbus_server.h"
#include "gateway/mqtt_link.h"
#include "gateway/options.h"
#include "gateway/served_state.h"
#include "gateway/write_desk.h"
#include "host/platform/console.h"
#include "host/run/driver_api.h"
#include "host/run/exit_status.h"
#include "host/platform/platform_names.h"
#include "host/platform/serial_port.h"
#include "host/run/session.h"
#include "host/output/messages.h"

#include <memory>

using namespace gateway;
using host::ExitFailed;
using host::ExitOk;
using host::ExitUsage;

namespace {

// How often the main loop hands writes over and watches the link.
const int PumpMs = 20;

int usageError(const QString &text)
{
    host::logMessage(text);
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

// The link's changes, one line each.
void noteLink(const ServedView &view, const host::Snapshot &s, int *last)
{
    const int up = view.linkUp(s) ? 1 : 0;
    if (up == *last)
        return;
    // Not yet read is no news; every change after is.
    if (*last >= 0 || up)
        host::logMessage(QString::fromLatin1(up ? "controller answering: values live"
                                                : "controller not answering: values stale"));
    *last = up;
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
    if (!error.isEmpty())
        return usageError(error);
    host::Session session(driver, port, o.host);
    error = session.start();
    if (!error.isEmpty())
        return usageError(error);
    error = session.screenReady();
    if (!error.isEmpty()) {
        session.stop();
        return usageError(error);
    }
    host::logMessage(QString::fromLatin1("polling %1 on %2").arg(o.screenPath, o.host.portPath));

    WriteDesk desk(session);
    ServedView view(session);
    std::unique_ptr<ModbusServer> modbus;
    std::unique_ptr<MqttLink> mqtt;
    if (o.modbusGiven) {
        modbus.reset(new ModbusServer(o.modbus, o.screen, view, desk));
        error = modbus->start();
    }
    if (error.isEmpty() && o.mqttGiven) {
        mqtt.reset(new MqttLink(o.mqtt, o.screen, o.host.portPath, view, desk));
        // The link's copy is then the password's only one, which it wipes
        // once the client holds its own.
        o.mqtt.password.clear();
        error = mqtt->start();
    }
    int exitCode = ExitOk;
    if (!error.isEmpty()) {
        host::logMessage(error);
        exitCode = ExitFailed;
    }
    int lastLink = -1;
    while (exitCode == ExitOk && !host::interrupted()) {
        session.waitForChange(PumpMs);
        const host::Snapshot s = session.snapshot();
        noteLink(view, s, &lastLink);
        desk.pump(view.linkUp(s));
    }
    // Writes not confirmed are told so, the clients go, then the line.
    desk.abandon();
    if (mqtt)
        mqtt->stop();
    if (modbus)
        modbus->stop();
    session.stop();
    host::logMessage(QString::fromLatin1("stopped"));
    return exitCode;
}
