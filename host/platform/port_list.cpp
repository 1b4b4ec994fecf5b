/*
 * Turns what listPorts finds into printed lines and, after a failed open, into advice: an existing
 * port gets the permission hint, a missing one the names that are there.
 */
#include "host/platform/port_list.h"

#include "host/platform/serial_port.h"

namespace host {

const char NoPortFound[] = "no serial port found on this machine";

QStringList portListLines(const std::vector<PortName> &ports)
{
    QStringList lines;
    for (const PortName &port : ports)
        lines << (port.device.isEmpty() ? port.name
                                        : port.name + QLatin1String(" -> ") + port.device);
    return lines;
}

QString openFailureAdvice(const SerialPort &port)
{
    // Can be empty, when something other than access stopped the open.
    if (port.exists())
        return permissionAdvice(port.path());
    QStringList names;
    for (const PortName &found : listPorts())
        names << found.name;
    if (names.isEmpty())
        return QLatin1String(NoPortFound);
    return QString::fromLatin1("ports here: %1").arg(names.join(QLatin1String(", ")));
}

} // namespace host
