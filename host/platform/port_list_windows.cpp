#include "host/platform/port_list.h"

#include "host/platform/serial_port.h"

#include <windows.h>

#include <vector>

namespace host {

namespace {

// The highest COM port number Windows gives.
const int LastComPort = 256;

// The device the DOS name leads to, or empty when there is none.
QString dosDevice(const QString &name)
{
    std::vector<wchar_t> target(1024);
    const DWORD size = QueryDosDeviceW(reinterpret_cast<const wchar_t *>(name.utf16()),
                                       target.data(), DWORD(target.size()));
    return size == 0 ? QString() : QString::fromWCharArray(target.data());
}

} // namespace

// Each COM name is tried in turn, as --port would open it: QueryDosDevice
// knows only the ports the system set up itself, not those a device tree
// maps later (Wine's dosdevices links), which open all the same.
std::vector<PortName> listPorts()
{
    std::vector<PortName> ports;
    for (int n = 1; n <= LastComPort; ++n) {
        const QString name = QString::fromLatin1("COM%1").arg(n);
        const QString device = dosDevice(name);
        if (!device.isEmpty() || SerialPort(name, LineSettings()).exists())
            ports.push_back({name, device});
    }
    return ports;
}

// Windows tells a port held by another program by access denied: that is
// said as "in use" where the port is opened.
QString permissionAdvice(const QString &)
{
    return QString();
}

} // namespace host
