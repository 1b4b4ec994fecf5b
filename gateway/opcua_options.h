// The gateway's OPC UA options, read by its option table into
// OpcuaSettings, checked together.
#ifndef BRENLOW_GATEWAY_OPCUA_OPTIONS_H
#define BRENLOW_GATEWAY_OPCUA_OPTIONS_H

#include "gateway/opcua_space.h"

#include <QtCore/QString>

namespace gateway {

// What goes together: the other options need --opcua-listen, a key goes with
// its certificate, some way to log in, a state folder (--opcua-pki, else
// systemd's STATE_DIRECTORY/opcua); the users file read. Empty when fine.
QString checkOpcua(bool given, OpcuaSettings *settings);

} // namespace gateway

#endif
