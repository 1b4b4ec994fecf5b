#include "host/platform/port_list.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace host {

namespace {

// "COM" and a number: a serial port among the DOS device names.
bool isComName(const QString &name)
{
    if (!name.startsWith(QLatin1String("COM"), Qt::CaseInsensitive) || name.size() < 4)
        return false;
    bool number = false;
    name.mid(3).toUInt(&number);
    return number;
}

unsigned comNumber(const PortName &port)
{
    return port.name.mid(3).toUInt();
}

// The NUL-separated names QueryDosDevice gives for name (every device for null).
QStringList dosDevices(const wchar_t *name)
{
    std::vector<wchar_t> buffer(1 << 16);
    for (;;) {
        const DWORD size = QueryDosDeviceW(name, buffer.data(), DWORD(buffer.size()));
        if (size != 0) {
            QStringList names;
            for (const wchar_t *at = buffer.data(); *at != 0; at += wcslen(at) + 1)
                names << QString::fromWCharArray(at);
            return names;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 22))
            return QStringList();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::vector<PortName> listPorts()
{
    std::vector<PortName> ports;
    for (const QString &name : dosDevices(nullptr)) {
        if (!isComName(name))
            continue;
        const QString upper = name.toUpper();
        if (std::any_of(ports.begin(), ports.end(),
                        [&](const PortName &port) { return port.name == upper; }))
            continue;
        const QStringList targets =
            dosDevices(reinterpret_cast<const wchar_t *>(upper.utf16()));
        ports.push_back({upper, targets.isEmpty() ? QString() : targets.first()});
    }
    std::sort(ports.begin(), ports.end(), [](const PortName &a, const PortName &b) {
        return comNumber(a) < comNumber(b);
    });
    return ports;
}

// Windows tells a port held by another program by access denied: that is
// said as "in use" where the port is opened.
QString permissionAdvice(const QString &)
{
    return QString();
}

} // namespace host
