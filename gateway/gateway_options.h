// The command line of brenlow-gateway: the host's options for the line and
// the driver, the screen file, and the gateway's own for MQTT and Modbus.
#ifndef BRENLOW_GATEWAY_GATEWAY_OPTIONS_H
#define BRENLOW_GATEWAY_GATEWAY_OPTIONS_H

#include "gateway/modbus_server.h"
#include "gateway/mqtt_link.h"
#include "gateway/opcua_space.h"
#include "gateway/screen.h"
#include "host/cli/options.h"

#include <QtCore/QString>

namespace gateway {

struct GatewayOptions
{
    host::Options host; // the line, the driver and the trace; vars from the screen
    QString screenPath;
    Screen screen;
    bool mqttGiven = false;
    MqttSettings mqtt;
    QString passwordFile;
    bool modbusGiven = false;
    ModbusSettings modbus;
    bool opcuaGiven = false;
    OpcuaSettings opcua;
    int waitPortS = 0; // how long a port missing at start is awaited; 0: for ever
    bool check = false;
    bool help = false;
    bool version = false;
};

// Fills *options from argv and the environment (the MQTT password), reads
// the screen file and checks what goes together; empty on success, else the
// usage error.
QString parseGatewayOptions(int argc, char **argv, GatewayOptions *options);

QString gatewayUsage();

} // namespace gateway

#endif
