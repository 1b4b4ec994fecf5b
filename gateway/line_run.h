// One line of the gateway as it runs: its own copy of the driver, its port
// and session, the values it serves, its writes, its MQTT link with its own
// will, and its pump, the thread that watches its link and hands its writes
// over. Lines share nothing but the Modbus listener, which reaches each
// through served().
#ifndef BRENLOW_GATEWAY_LINE_RUN_H
#define BRENLOW_GATEWAY_LINE_RUN_H

#include "gateway/line_options.h"
#include "gateway/link_notes.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_link.h"
#include "gateway/served_view.h"
#include "gateway/write_queue.h"
#include "host/platform/serial_port.h"
#include "host/run/driver_api.h"
#include "host/run/session.h"

#include <QtCore/QString>

#include <atomic>
#include <memory>
#include <thread>

namespace gateway {

class LineRun
{
public:
    // label: what the log's lines about it start with ("" for a lone line).
    LineRun(const GatewayLine &line, const QString &label);
    ~LineRun();

    // Loads the driver from path, a copy of its own when asked, and checks
    // the line's addresses against it: empty, or the usage error.
    QString load(const QString &path, host::LoadAs as);
    // Opens the port (a missing or busy one is awaited) and starts polling:
    // empty, or the usage error.
    QString start();
    // Its MQTT link, with the common settings under its own prefix; modbus,
    // when given, the server whose counts its diagnostics carry.
    QString startMqtt(const MqttSettings &common, const ModbusServer *modbus);
    // The MQTT client's thread woken to look at what changed, if there is one.
    void wakeMqtt();
    // Its pump on a thread of its own.
    void startPump();

    ServedLine served();
    // Whether its port was there at some turn of its pump.
    bool portSeen() const { return portSeen_; }
    const GatewayLine &line() const { return line_; }

    // A stop: no more writes taken, those held answered unsent.
    void closeWrites() { queue_.close(); }
    bool writesInFlight() { return queue_.inFlight(); }
    // Ends the pump (writes not settled told so) and the MQTT link.
    void stopClients();
    void stopSession() { session_.stop(); }

private:
    LineRun(const LineRun &) = delete;
    LineRun &operator=(const LineRun &) = delete;

    // One turn of the pump.
    // How long a turn may wait for news: short while writes are held or the
    // port is awaited, else until a held link note is due.
    int waitMs();
    void turn();
    void pump();

    GatewayLine line_;
    QString label_;
    host::DriverApi driver_;
    host::SerialPort port_;
    host::Session session_;
    WriteQueue queue_;
    ServedView view_;
    std::unique_ptr<MqttLink> mqtt_;
    LinkNotes linkNotes_;
    std::atomic<bool> portSeen_{false};
    std::atomic<bool> stopping_{false};
    std::thread pump_;
};

} // namespace gateway

#endif
