// The serial ports of this machine: what --list-ports prints, and what a
// port that cannot be opened is explained with.
#ifndef BRENLOW_HOST_PORT_LIST_H
#define BRENLOW_HOST_PORT_LIST_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace host {

class SerialPort;

struct PortName
{
    QString name;   // what --port takes
    QString device; // the device that name is another name for, or empty
};

// Linux: the /dev/serial/by-id names with their devices, then ttyUSB*,
// ttyACM* and the ttyS* with a UART behind them. The tree is read below
// the directory in BRENLOW_DEVICE_ROOT when set (for tests), the names shown
// as under "/". Windows: the COM ports that open, COM1 to COM256, with the
// device QueryDosDevice names for each.
std::vector<PortName> listPorts();

extern const char NoPortFound[];

// One line per port, "NAME -> DEVICE" for another name of a device.
QStringList portListLines(const std::vector<PortName> &ports);

// What "cannot open PORT" is to be followed by, or empty: the ports there
// are when it does not exist, how to gain access when access is denied.
QString openFailureAdvice(const SerialPort &port);

// Access to an existing port denied to this user: the group to join (POSIX).
QString permissionAdvice(const QString &path);

} // namespace host

#endif
