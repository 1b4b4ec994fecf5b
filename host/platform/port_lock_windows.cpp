#include "host/platform/port_lock.h"

#include "host/platform/windows_error.h"

#include <windows.h>

namespace host {

namespace {

// One name per port however it is written: COM3, com3 and \\.\COM3 alike.
// A mutex name holds no backslash but that of its namespace.
QString lockName(const QString &path)
{
    QString port = path.toUpper();
    if (port.startsWith(QLatin1String("\\\\.\\")))
        port = port.mid(4);
    port.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QLatin1String("Local\\brenlow-port-") + port;
}

} // namespace

// The named mutex exists for as long as one program has it open: its
// existence is the lock, whichever thread opened or closes the port.
struct PortLock::Held
{
    HANDLE mutex = nullptr;
};

PortLock::PortLock() = default;

PortLock::~PortLock()
{
    release();
}

QString PortLock::take(const QString &path, std::intptr_t)
{
    release();
    const QString name = lockName(path);
    const HANDLE mutex =
        CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t *>(name.utf16()));
    if (!mutex)
        return QString::fromLatin1("cannot lock %1: %2").arg(path, lastErrorText());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return inUse(path);
    }
    held_.reset(new Held);
    held_->mutex = mutex;
    return QString();
}

void PortLock::release()
{
    if (held_)
        CloseHandle(held_->mutex);
    held_.reset();
}

QString PortLock::inUse(const QString &path)
{
    return QString::fromLatin1("port %1 is in use by another program").arg(path);
}

} // namespace host
