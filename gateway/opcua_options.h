// The gateway's OPC UA options: --opcua-listen and the rest of --opcua-...,
// read into OpcuaSettings and checked together.
#ifndef BRENLOW_GATEWAY_OPCUA_OPTIONS_H
#define BRENLOW_GATEWAY_OPCUA_OPTIONS_H

#include "gateway/opcua_space.h"

#include <QtCore/QString>

namespace gateway {

bool isOpcuaFlag(const QString &name);
bool isOpcuaValue(const QString &name);

// One option of the two kinds above into *settings (*given once
// --opcua-listen is there); empty on success, else the usage error.
void setOpcuaFlag(const QString &name, OpcuaSettings *settings);
QString opcuaOption(const QString &name, const QString &value, OpcuaSettings *settings,
                    bool *given);

// What goes together: the other options need --opcua-listen, a key goes with
// its certificate, some way to log in, a state folder (--opcua-pki, else
// systemd's STATE_DIRECTORY/opcua); the users file read. Empty when fine.
QString checkOpcua(bool given, OpcuaSettings *settings);

} // namespace gateway

#endif
