// The gateway's OPC UA server: one endpoint, opc.tcp://HOST:PORT/brenlow, an
// object per line with a Variable per point and a Diagnostics object, values
// with the host core's truth (status code, SourceTimestamp), writes answered
// once the controller acknowledged them. One thread owns the stack and does
// all its work.
#ifndef BRENLOW_GATEWAY_OPCUA_SERVER_H
#define BRENLOW_GATEWAY_OPCUA_SERVER_H

#include "gateway/opcua_space.h"

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace gateway {

class OpcuaServer
{
public:
    OpcuaServer(const OpcuaSettings &settings, const std::vector<OpcuaLine> &lines);
    ~OpcuaServer();

    // Sets the stack up (certificate, users, address space), binds and
    // starts the thread; empty on success, else why not.
    QString start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace gateway

#endif
