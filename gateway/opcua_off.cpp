// The OPC UA server of a gateway built without open62541 (scripts/open62541):
// it never starts.
#include "gateway/opcua_server.h"

namespace gateway {

struct OpcuaServer::Impl
{};

OpcuaServer::OpcuaServer(const OpcuaSettings &, const std::vector<OpcuaLine> &) {}

OpcuaServer::~OpcuaServer() = default;

QString OpcuaServer::start()
{
    return QString::fromLatin1("--opcua-listen: this brenlow-gateway was built without OPC UA "
                               "(no open62541: scripts/open62541)");
}

void OpcuaServer::stop() {}

} // namespace gateway
