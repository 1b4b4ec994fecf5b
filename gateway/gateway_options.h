// The command line of brenlow-gateway: the host's options for the line and
// the driver, the screen file, and the gateway's own for MQTT and Modbus.
#ifndef BRENLOW_GATEWAY_GATEWAY_OPTIONS_H
#define BRENLOW_GATEWAY_GATEWAY_OPTIONS_H

#include "gateway/line_options.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_link.h"
#include "gateway/opcua_space.h"
#include "gateway/screen.h"
#include "host/cli/option_table.h"
#include "host/cli/options.h"

#include <QtCore/QString>

namespace gateway {

// Without --poll-ms: read cycles as fast as the line allows, so that a value
// served is as fresh as the line can make it.
const int DefaultPollMs = 0;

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
    // --line and --lines: each line's words, with where they were given.
    std::vector<QPair<QString, QString>> lineWords;
    // The lines served: the one of --port and --screen, or those of --line.
    std::vector<GatewayLine> lines;
    bool check = false;
    bool help = false;
    bool version = false;
};

// Fills *options from argv and the environment (the MQTT password), reads
// the screen file and checks what goes together; empty on success, else the
// usage error.
QString parseGatewayOptions(int argc, char **argv, GatewayOptions *options);

QString gatewayUsage();

// Replies never go to the gateway's own topics: the reply prefix is kept
// apart from a topic prefix. Why not, or empty.
QString replyPrefixOverlap(const QString &replyPrefix, const QString &prefix);

// The host's entry for an option the gateway takes as the host does (its
// driver and line options, some run options), or null.
const host::OptionEntry *gatewayHostOption(const QString &name);

} // namespace gateway

#endif
